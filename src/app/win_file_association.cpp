#include "app/win_file_association.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace orvs {
namespace {

QString classes_key(const QString& name) { return QStringLiteral("Software\\Classes\\") + name; }

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

bool has_ico_extension(const QString& path) {
    return QFileInfo(path).suffix().compare(QStringLiteral("ico"), Qt::CaseInsensitive) == 0;
}

QString assets_file(const QString& folder, const char* name) {
    return QDir(folder).filePath(QStringLiteral("assets/") + QString::fromLatin1(name));
}

// "assets/orvs.ico" and "assets/orvs.png" in the unpack folder (when there is one), then beside
// the executable; or the other way round.
QStringList icon_sources(const ExecutableContext& context, bool unpack_first) {
    const QString exe_dir = QFileInfo(context.executable_path).absolutePath();
    QStringList unpack;
    if (!context.unpack_dir.isEmpty()) {
        unpack << assets_file(context.unpack_dir, "orvs.ico")
               << assets_file(context.unpack_dir, "orvs.png");
    }
    const QStringList beside{assets_file(exe_dir, "orvs.ico"), assets_file(exe_dir, "orvs.png")};
    return unpack_first ? unpack + beside : beside + unpack;
}

bool copy_with_times(const QString& source, const QString& target) {
    QFile::remove(target);
    if (!QFile::copy(source, target)) return false;
    const QFileInfo info(source);
    QFile copy(target);
    if (copy.open(QIODevice::ReadWrite)) {
        copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
        copy.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
    }
    return true;
}

void ensure_extension_association(WindowsShell& shell, const ExecutableContext& context,
                                  const QString& extension, const QString& progid,
                                  const QString& friendly_name) {
    const QString exe = native(QFileInfo(context.executable_path).absoluteFilePath());
    const QString wanted_command = QStringLiteral("\"%1\" \"%2\"").arg(exe, QStringLiteral("%1"));
    const QString command_key = classes_key(progid + QStringLiteral("\\shell\\open\\command"));
    const QString icon_key = classes_key(progid + QStringLiteral("\\DefaultIcon"));
    const auto command = shell.read_user_default_value(command_key);
    const auto registered = shell.read_user_default_value(classes_key(extension));
    const auto icon = shell.read_user_default_value(icon_key);
    const QString wanted_icon = _resolve_icon_path(context);
    if (command == wanted_command && registered == progid && icon == wanted_icon &&
        !_icon_spec_is_stale(*icon)) {
        return;
    }
    shell.write_user_default_value(classes_key(extension), progid);
    shell.write_user_default_value(classes_key(progid), friendly_name);
    shell.write_user_default_value(icon_key, wanted_icon);
    shell.write_user_default_value(command_key, wanted_command);
    shell.notify_associations_changed();
}

}  // namespace

bool _icon_spec_is_stale(const QString& value) {
    if (value.isEmpty()) return true;
    QString path = value.section(QLatin1Char(','), 0, 0).trimmed();
    while (path.startsWith(QLatin1Char('"'))) path.remove(0, 1);
    while (path.endsWith(QLatin1Char('"'))) path.chop(1);
    if (path.isEmpty()) return true;
    // Left by older one-file builds: their unpack folder is gone once the process ends.
    if (path.contains(QStringLiteral("_MEI"), Qt::CaseInsensitive)) return true;
    return !QFileInfo(path).isFile();
}

QString _materialize_icon_next_to_exe(const ExecutableContext& context) {
    const QString exe_dir = QFileInfo(context.executable_path).absolutePath();
    const QString target = assets_file(exe_dir, "orvs.ico");
    if (QFileInfo(target).isFile()) return target;
    for (const QString& source : icon_sources(context, true)) {
        if (!QFileInfo(source).isFile() || !has_ico_extension(source)) continue;
        if (QDir().mkpath(QFileInfo(target).absolutePath()) && copy_with_times(source, target)) {
            return target;
        }
    }
    return {};
}

QString _resolve_icon_path(const ExecutableContext& context) {
    const QString copy = _materialize_icon_next_to_exe(context);
    if (!copy.isEmpty()) return native(QFileInfo(copy).absoluteFilePath()) + QStringLiteral(",0");
    for (const QString& candidate : icon_sources(context, false)) {
        if (QFileInfo(candidate).isFile() && has_ico_extension(candidate)) {
            return native(QFileInfo(candidate).absoluteFilePath()) + QStringLiteral(",0");
        }
    }
    return native(QFileInfo(context.executable_path).absoluteFilePath()) + QStringLiteral(",0");
}

void _ensure_file_associations_for_frozen_exe(WindowsShell* shell,
                                              const ExecutableContext& context) {
    if (shell == nullptr || !context.windows || !context.packaged) return;
    const QFileInfo exe(context.executable_path);
    if (!exe.fileName().endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive) || !exe.isFile()) {
        return;
    }
    ensure_extension_association(*shell, context, QString::fromLatin1(LORV_EXTENSION),
                                 QString::fromLatin1(LORV_PROGID), lorv_friendly_type_name());
    ensure_extension_association(*shell, context, QString::fromLatin1(MORV_EXTENSION),
                                 QString::fromLatin1(MORV_PROGID), morv_friendly_type_name());
}

void ensure_lorv_association_for_frozen_exe(WindowsShell* shell, const ExecutableContext& context) {
    _ensure_file_associations_for_frozen_exe(shell, context);
}

void ensure_morv_association_for_frozen_exe(WindowsShell* shell, const ExecutableContext& context) {
    _ensure_file_associations_for_frozen_exe(shell, context);
}

void ensure_lorv_association_for_frozen_exe() {
    if (WindowsShell* shell = platform_windows_shell()) {
        ensure_lorv_association_for_frozen_exe(shell, current_executable_context());
    }
}

void ensure_morv_association_for_frozen_exe() {
    if (WindowsShell* shell = platform_windows_shell()) {
        ensure_morv_association_for_frozen_exe(shell, current_executable_context());
    }
}

}  // namespace orvs
