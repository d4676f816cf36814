/*
 * Registers two file extensions for the running packaged executable, each with a type name and an
 * icon value. The public calls lead to _ensure_file_associations_for_frozen_exe, which checks that
 * registration applies and then handles one extension after the other. For each, the icon value is
 * worked out and passed with the executable's path to the registration logic, which reaches the
 * registry only through ShellRegistry. Working out the icon can write to disk, because it first
 * tries to place a copy beside the executable. Nothing is remembered between calls.
 */
#include "app/win_file_association.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/file_type_registration.hpp"

namespace orvs {
namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// The suffix is the text after the last dot, so "orvs.ICO" passes while the ".png" entries of
// icon_sources do not.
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
    // An empty folder must add nothing: its relative paths would otherwise be looked up in the
    // current directory.
    if (!context.unpack_dir.isEmpty()) {
        unpack << assets_file(context.unpack_dir, "orvs.ico")
               << assets_file(context.unpack_dir, "orvs.png");
    }
    const QStringList beside{assets_file(exe_dir, "orvs.ico"), assets_file(exe_dir, "orvs.png")};
    return unpack_first ? unpack + beside : beside + unpack;
}

bool copy_with_times(const QString& source, const QString& target) {
    // QFile::copy refuses to overwrite, so whatever stands at the target has to go first.
    QFile::remove(target);
    if (!QFile::copy(source, target)) return false;
    const QFileInfo info(source);
    QFile copy(target);
    // Carrying over the times is optional: if the copy cannot be opened, it still counts as made.
    // The file must be open for setFileTime to work.
    if (copy.open(QIODevice::ReadWrite)) {
        copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
        copy.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
    }
    return true;
}

bool is_file(const std::wstring& path) { return QFileInfo(QString::fromStdWString(path)).isFile(); }

// The refresh's view of the shell.
class ShellRegistry : public UserRegistry {
public:
    explicit ShellRegistry(WindowsShell& shell) : shell_(shell) {}
    std::optional<std::wstring> read_user_default_value(const std::wstring& subkey) override {
        const auto value = shell_.read_user_default_value(QString::fromStdWString(subkey));
        if (!value) return std::nullopt;
        return value->toStdWString();
    }
    bool write_user_default_value(const std::wstring& subkey, const std::wstring& value) override {
        return shell_.write_user_default_value(QString::fromStdWString(subkey),
                                               QString::fromStdWString(value));
    }
    void notify_associations_changed() override { shell_.notify_associations_changed(); }

private:
    // Borrowed, so the shell must outlive this adapter, which lives only for one
    // ensure_extension_association call.
    WindowsShell& shell_;
};

void ensure_extension_association(WindowsShell& shell, const ExecutableContext& context,
                                  const QString& extension, const QString& progid,
                                  const QString& friendly_name) {
    ShellRegistry registry(shell);
    const QString exe = native(QFileInfo(context.executable_path).absoluteFilePath());
    // The braces are positional: extension, program id, friendly name. The icon is resolved anew
    // for each extension, but once the first call has made the copy, the second finds it and
    // returns early.
    _ensure_extension_association(
        registry, is_file,
        {extension.toStdWString(), progid.toStdWString(), friendly_name.toStdWString()},
        exe.toStdWString(), _resolve_icon_path(context).toStdWString());
}

}  // namespace

// Not a recursion: the wide-string argument and the is_file callback select another overload,
// which does the check.
bool _icon_spec_is_stale(const QString& value) {
    return _icon_spec_is_stale(value.toStdWString(), is_file);
}

QString _materialize_icon_next_to_exe(const ExecutableContext& context) {
    const QString exe_dir = QFileInfo(context.executable_path).absolutePath();
    const QString target = assets_file(exe_dir, "orvs.ico");
    // An icon already in place is kept as it is, without comparing it with the sources.
    if (QFileInfo(target).isFile()) return target;
    for (const QString& source : icon_sources(context, true)) {
        // The list also names the target itself. It was just found missing, so it is skipped here
        // and copy_with_times does not remove its own source.
        if (!QFileInfo(source).isFile() || !has_ico_extension(source)) continue;
        // The copy needs its folder, and mkpath also succeeds when that exists already. If either
        // step fails, the next source is tried.
        if (QDir().mkpath(QFileInfo(target).absolutePath()) && copy_with_times(source, target)) {
            return target;
        }
    }
    return {};
}

// Tries the copy beside the executable, then an .ico where it lies, then the executable itself, so
// the result is never empty. On Windows a copy at C:/App/assets/orvs.ico gives
// "C:\App\assets\orvs.ico,0", where 0 is the index of the icon in the file.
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
    // The case of the extension does not matter, so "ORVS.EXE" passes, but the path must name an
    // existing file.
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
