/*
 * Narrows command-line words down to the files to open. Each argument passes the cheap text tests
 * first, then a look at the disk, and what survives becomes a resolved absolute path. The
 * project-only variant filters the result of the general one, so both follow the same rules, and
 * the overloads without a list read the arguments from Qt's application object.
 */
#include "app/argv_paths.hpp"

#include <QCoreApplication>
#include <QFileInfo>

#include "app/identity.hpp"

namespace orvs {
namespace {

// The extension as os.path.splitext gives it: leading dots of the name do not start one.
QString extension_of(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    qsizetype start = 0;
    while (start < name.size() && name[start] == QLatin1Char('.')) ++start;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Without a dot the index is -1, below any start, so one test covers both cases. For ".lorv"
    // start is 1 and dot 0, giving no extension; "a.b.lorv" gives ".lorv".
    return dot < start ? QString() : name.mid(dot);
}

bool has_extension(const QString& path, const char* extension) {
    return extension_of(path).compare(QLatin1String(extension), Qt::CaseInsensitive) == 0;
}

bool is_openable_name(const QString& path) {
    for (const char* extension : OPENABLE_EXTENSIONS) {
        if (has_extension(path, extension)) return true;
    }
    return false;
}

QStringList process_arguments_after_program() { return QCoreApplication::arguments().mid(1); }

}  // namespace

QStringList orvs_openable_paths_from_argv(const QStringList& arguments) {
    QStringList paths;
    for (const QString& argument : arguments) {
        if (argument.isEmpty() || argument.startsWith(QLatin1Char('-'))) continue;
        if (!is_openable_name(argument)) continue;
        const QFileInfo info(argument);
        if (!info.isFile()) continue;
        const QString resolved = info.canonicalFilePath();
        // Gone between the two looks: still named as given, made absolute.
        paths << (resolved.isEmpty() ? info.absoluteFilePath() : resolved);
    }
    return paths;
}

QStringList orvs_openable_paths_from_argv() {
    return orvs_openable_paths_from_argv(process_arguments_after_program());
}

QStringList lorv_paths_from_argv(const QStringList& arguments) {
    QStringList paths;
    for (const QString& path : orvs_openable_paths_from_argv(arguments)) {
        // Tests the resolved path, not the argument: a link "a.lorv" that leads to "b.morv" is
        // dropped here.
        if (has_extension(path, LORV_EXTENSION)) paths << path;
    }
    return paths;
}

QStringList lorv_paths_from_argv() {
    return lorv_paths_from_argv(process_arguments_after_program());
}

}  // namespace orvs
