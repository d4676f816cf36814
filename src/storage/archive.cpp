#include "storage/archive.hpp"

#include <QSaveFile>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>

#include <algorithm>

#include "storage/lorv_format.hpp"
#include "storage/morv_format.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string& text, std::string_view head) {
    return text.compare(0, head.size(), head) == 0;
}

bool is_flat_member_under(const std::string& name, std::string_view prefix, std::string_view suffix) {
    if (!starts_with(name, prefix) || !ends_with(name, suffix)) {
        return false;
    }
    return name.find('/', prefix.size()) == std::string::npos;
}

}  // namespace

std::string normalize_zip_entry(const std::string& name) {
    std::string text = name;
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

std::string normalize_morv_zip_entry(const std::string& name) { return normalize_zip_entry(name); }

bool is_library_zip_entry(const std::string& name) {
    const std::string text = normalize_zip_entry(name);
    return text == LIBRARY_INDEX_JSON || is_flat_member_under(text, LIBRARY_BLOCKS_PREFIX, ".oblib") ||
           is_flat_member_under(text, LIBRARY_MODULES_PREFIX, ".morv");
}

void check_archive_members(const std::vector<std::string>& names, ArchiveKind kind) {
    const bool morv = kind == ArchiveKind::Morv;
    const std::string label = morv ? ".morv" : ".lorv";
    for (const std::string& stored : names) {
        if (ends_with(stored, "/")) {
            continue;
        }
        const std::string name = normalize_zip_entry(stored);
        if (name.empty() || is_library_zip_entry(name)) {
            continue;
        }
        if (name.find('/') != std::string::npos) {
            throw StorageError("Вложения только в корне архива " + label + ": " + stored);
        }
        const auto& roots = morv ? ALLOWED_MORV_ZIP_MEMBERS : ALLOWED_ZIP_MEMBERS;
        if (std::find(roots.begin(), roots.end(), name) == roots.end()) {
            throw StorageError("Неизвестный элемент архива " + label + ": " + stored);
        }
    }
}

struct ZipReader::Impl {
    QuaZip zip;
};

ZipReader::ZipReader(const std::string& path) : impl_(std::make_unique<Impl>()), path_(path) {
    impl_->zip.setZipName(q(path));
    if (!impl_->zip.open(QuaZip::mdUnzip)) {
        throw StorageError(path + ": не удаётся открыть ZIP-архив (код " +
                           std::to_string(impl_->zip.getZipError()) + ")");
    }
    for (const QString& name : impl_->zip.getFileNameList()) {
        names_.push_back(s(name));
    }
    if (impl_->zip.getZipError() != UNZ_OK) {
        throw StorageError(path + ": повреждённый ZIP-архив");
    }
}

ZipReader::~ZipReader() { impl_->zip.close(); }

std::optional<std::string> ZipReader::find_member(const std::string& name) const {
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
        return name;
    }
    const std::string wanted = normalize_zip_entry(name);
    for (const std::string& stored : names_) {
        if (!ends_with(stored, "/") && normalize_zip_entry(stored) == wanted) {
            return stored;
        }
    }
    return std::nullopt;
}

std::string ZipReader::read_member(const std::string& name, std::uint64_t max_bytes) const {
    const std::optional<std::string> stored = find_member(name);
    if (!stored) {
        throw StorageError(path_ + ": нет элемента архива " + name);
    }
    if (!impl_->zip.setCurrentFile(q(*stored), QuaZip::csSensitive)) {
        throw StorageError(path_ + ": нет элемента архива " + name);
    }
    QuaZipFileInfo64 info;
    if (impl_->zip.getCurrentFileInfo(&info) && info.uncompressedSize > max_bytes) {
        throw StorageError(path_ + ": элемент архива слишком велик: " + name);
    }
    QuaZipFile file(&impl_->zip);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StorageError(path_ + ": повреждённый элемент архива " + name);
    }
    // The size in the header is not trusted: reading stops one byte past the cap.
    std::string bytes;
    char chunk[65536];
    while (true) {
        const qint64 got = file.read(chunk, sizeof chunk);
        if (got < 0) {
            file.close();
            throw StorageError(path_ + ": повреждённый элемент архива " + name);
        }
        if (got == 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
        if (bytes.size() > max_bytes) {
            file.close();
            throw StorageError(path_ + ": элемент архива слишком велик: " + name);
        }
    }
    file.close();
    if (file.getZipError() != UNZ_OK) {
        throw StorageError(path_ + ": повреждённый элемент архива " + name);
    }
    return bytes;
}

void write_zip_archive(const std::string& path, const std::vector<ZipMemberData>& members) {
    QSaveFile out(q(path));
    if (!out.open(QIODevice::WriteOnly)) {
        throw StorageError(path + ": " + s(out.errorString()));
    }
    bool ok = true;
    {
        QuaZip zip(&out);
        zip.setAutoClose(false);
        zip.setUtf8Enabled(true);
        ok = zip.open(QuaZip::mdCreate);
        for (const ZipMemberData& member : members) {
            if (!ok) {
                break;
            }
            QuaZipNewInfo info(q(member.name));
            info.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                QFileDevice::ReadGroup | QFileDevice::ReadOther);
            QuaZipFile file(&zip);
            ok = file.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION);
            if (ok) {
                ok = file.write(member.bytes.data(), static_cast<qint64>(member.bytes.size())) ==
                     static_cast<qint64>(member.bytes.size());
                file.close();
                ok = ok && file.getZipError() == ZIP_OK;
            }
        }
        if (ok) {
            zip.close();
            ok = zip.getZipError() == ZIP_OK;
        }
    }
    // As for plain files: every byte must be in the temporary file before it replaces the target.
    ok = ok && out.flush() && out.size() == out.pos();
    if (!ok || out.error() != QFileDevice::NoError) {
        const std::string error = out.error() != QFileDevice::NoError ? s(out.errorString())
                                                                       : std::string("ошибка записи ZIP");
        out.cancelWriting();
        throw StorageError(path + ": " + error);
    }
    if (!out.commit()) {
        throw StorageError(path + ": " + s(out.errorString()));
    }
}

}  // namespace orvs
