/*
 * Reads members of a ZIP archive and writes a whole archive in one go, through QuaZip. Opening a
 * reader lists the members and indexes the files by normalised name; later calls look a name up
 * there and move the archive's single current-member position to the stored entry. That position
 * is shared by the const methods too, so calls on one reader must not overlap. Writing goes to a
 * temporary file that replaces the target only after the size and error checks. Size caps hold in
 * both directions.
 */
#include "storage/archive.hpp"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>

#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

#include "models/project.hpp"
#include "models/qt_text.hpp"
#include "storage/paths.hpp"

namespace orvs {

// Reached through a pointer, so const methods of the reader can still move the archive's position.
struct ZipReader::Impl {
    QuaZip zip;
};

ZipReader::ZipReader(const std::string& path) : impl_(std::make_unique<Impl>()), path_(path) {
    impl_->zip.setZipName(to_qstring(path));
    if (!impl_->zip.open(QuaZip::mdUnzip)) {
        const std::string code = std::to_string(impl_->zip.getZipError());
        throw StorageError(path + ": не удаётся открыть ZIP-архив (код " + code + ")",
                           path + ": cannot open the ZIP archive (code " + code + ")");
    }
    for (const QString& name : impl_->zip.getFileNameList()) {
        names_.push_back(to_std_string(name));
    }
    // A failed listing can look like an empty archive, so the error code has to decide.
    if (impl_->zip.getZipError() != UNZ_OK) {
        throw StorageError(path + ": повреждённый ZIP-архив", path + ": damaged ZIP archive");
    }
    // Two members of one name would leave it to the reader which one counts.
    for (const std::string& stored : names_) {
        if (stored.ends_with('/')) continue;
        const std::string normalised = normalize_zip_entry(stored);
        // Folders and names that normalise to nothing stay in names_ but cannot be found by
        // find_member.
        if (normalised.empty()) continue;
        if (!by_normalised_.emplace(normalised, stored).second) {
            throw StorageError(
                path + ": повреждённый ZIP-архив: элемент " + normalised + " записан дважды",
                path + ": damaged ZIP archive: member " + normalised + " is stored twice");
        }
    }
}

ZipReader::~ZipReader() { impl_->zip.close(); }

// Takes any spelling that normalises to the same key and returns the name as stored, which the
// case-sensitive lookups in the archive need.
std::optional<std::string> ZipReader::find_member(const std::string& name) const {
    const auto it = by_normalised_.find(normalize_zip_entry(name));
    if (it == by_normalised_.end()) return std::nullopt;
    return it->second;
}

std::string ZipReader::read_member(const std::string& name, std::uint64_t max_bytes) const {
    const auto too_large = [&] {
        const std::string most = std::to_string(max_bytes);
        return ArchiveMemberTooLarge(
            path_ + ": элемент архива больше " + most + " байт: " + name,
            path_ + ": archive member larger than " + most + " bytes: " + name);
    };
    const std::optional<std::string> stored = find_member(name);
    if (!stored) {
        throw StorageError(path_ + ": нет элемента архива " + name,
                           path_ + ": no archive member " + name);
    }
    if (!impl_->zip.setCurrentFile(to_qstring(*stored), QuaZip::csSensitive)) {
        throw StorageError(path_ + ": нет элемента архива " + name,
                           path_ + ": no archive member " + name);
    }
    // An early refusal that spares the unpacking. If the information cannot be read, the loop
    // below still enforces the cap.
    QuaZipFileInfo64 info;
    if (impl_->zip.getCurrentFileInfo(&info) && info.uncompressedSize > max_bytes) {
        throw too_large();
    }
    QuaZipFile file(&impl_->zip);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StorageError(path_ + ": повреждённый элемент архива " + name,
                           path_ + ": damaged archive member " + name);
    }
    // The size in the header is not trusted: reading stops one byte past the cap.
    std::string bytes;
    char chunk[65536];
    while (true) {
        const qint64 got = file.read(chunk, sizeof chunk);
        if (got < 0) {
            file.close();
            throw StorageError(path_ + ": повреждённый элемент архива " + name,
                               path_ + ": damaged archive member " + name);
        }
        if (got == 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
        // Tested after each append, so up to one chunk of 65536 bytes beyond the cap can be in
        // memory before the throw. A member of exactly max_bytes passes.
        if (bytes.size() > max_bytes) {
            file.close();
            throw too_large();
        }
    }
    // Closed before the error is read, because a checksum mismatch is reported only on closing.
    file.close();
    if (file.getZipError() != UNZ_OK) {
        throw StorageError(path_ + ": повреждённый элемент архива " + name,
                           path_ + ": damaged archive member " + name);
    }
    return bytes;
}

std::optional<ZipReader::MemberTime> ZipReader::member_time(const std::string& name) const {
    const std::optional<std::string> stored = find_member(name);
    QuaZipFileInfo64 info;
    if (!stored || !impl_->zip.setCurrentFile(to_qstring(*stored), QuaZip::csSensitive) ||
        !impl_->zip.getCurrentFileInfo(&info)) {
        return std::nullopt;
    }
    // The flag tells the caller how far to rely on the value: true for the NTFS time, false for
    // the ZIP time, which counts in steps of two seconds.
    if (const QDateTime exact = info.getNTFSmTime(); exact.isValid()) {
        return MemberTime{exact.toMSecsSinceEpoch(), true};
    }
    if (info.dateTime.isValid()) return MemberTime{info.dateTime.toMSecsSinceEpoch(), false};
    return std::nullopt;
}

void write_zip_archive(const std::string& path, const std::vector<ZipMemberData>& members,
                       std::uint64_t member_max_bytes, std::uint64_t archive_max_bytes) {
    // Checked before the output is opened, so an oversized member costs no writing.
    for (const ZipMemberData& member : members)
        check_written_size(member.bytes.size(), member.name, member_max_bytes);
    QSaveFile out(to_qstring(path));
    if (!out.open(QIODevice::WriteOnly)) {
        throw StorageError(path + ": " + to_std_string(out.errorString()));
    }
    bool ok = true;
    {
        QuaZip zip(&out);
        // Closing the archive would otherwise close the output as well, and a QSaveFile must be
        // finished by commit, not by close. The inner block makes sure the archive object is gone
        // before the output is flushed and measured.
        zip.setAutoClose(false);
        zip.setUtf8Enabled(true);
        ok = zip.open(QuaZip::mdCreate);
        for (const ZipMemberData& member : members) {
            if (!ok) {
                break;
            }
            QuaZipNewInfo info(to_qstring(member.name));
            // Exact and in UTC, beside the ZIP time: opening compares the state file's copy
            // with the file beside the project by it.
            info.setFileNTFSmTime(info.dateTime);
            // Equals mode 0644: the owner may write, all others only read.
            info.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                QFileDevice::ReadGroup | QFileDevice::ReadOther);
            QuaZipFile file(&zip);
            ok = file.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED,
                           Z_DEFAULT_COMPRESSION);
            if (ok) {
                // A short write counts as a failure too.
                ok = file.write(member.bytes.data(), static_cast<qint64>(member.bytes.size())) ==
                     static_cast<qint64>(member.bytes.size());
                // Closing writes out what the compressor still holds, so success is known only
                // afterwards.
                file.close();
                ok = ok && file.getZipError() == ZIP_OK;
            }
        }
        if (ok) {
            // Writes the central directory, without which the members could not be listed.
            zip.close();
            ok = zip.getZipError() == ZIP_OK;
        }
    }
    // As for plain files: every byte must be in the temporary file before it replaces the target.
    ok = ok && out.flush() && out.size() == out.pos();
    if (!ok || out.error() != QFileDevice::NoError) {
        // The file's own error is the more exact one and goes first; the general text serves when
        // only the ZIP side failed. The text is copied before cancelWriting touches the file.
        const bool file_error = out.error() != QFileDevice::NoError;
        const std::string error = file_error ? to_std_string(out.errorString()) : std::string();
        out.cancelWriting();
        throw StorageError(path + ": " + (file_error ? error : "ошибка записи ZIP"),
                           path + ": " + (file_error ? error : "ZIP write error"));
    }
    // The compressed total is known only now. The size is kept before cancelling, and an archive
    // of exactly the cap passes.
    if (std::uint64_t(out.size()) > archive_max_bytes) {
        const std::uint64_t size = std::uint64_t(out.size());
        out.cancelWriting();
        check_written_size(size, QFileInfo(to_qstring(path)).fileName().toStdString(),
                           archive_max_bytes);
    }
    // Up to this call an existing file at the path is unchanged; a throw before it leaves the old
    // archive in place.
    if (!out.commit()) {
        throw StorageError(path + ": " + to_std_string(out.errorString()));
    }
}

}  // namespace orvs
