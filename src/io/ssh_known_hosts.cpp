// The application's known-hosts file (KnownHostsStore of io/ssh_client).
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <algorithm>
#include <mutex>

#include "core/diagnostics.hpp"
#include "io/ssh_client.hpp"
#include "models/pytext.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

// Guards folder_override, which the default constructor reads and set_folder_override writes,
// possibly from different threads.
std::mutex override_mutex;
std::optional<std::string> folder_override;

// Gives nothing for malformed text, where Qt's default decoding would skip the bad characters.
// Empty text decodes to an empty array rather than to nothing, so a caller that needs bytes has to
// test for that itself.
std::optional<QByteArray> strict_base64(std::string_view text) {
    auto decoded =
        QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

// OpenSSH's pattern rule: "*" any run, "?" one character, the rest compared without case.
bool glob_match(std::string_view pattern, std::string_view text) {
    // `star` is the place of the last "*" met and `mark` the text position up to which it has
    // swallowed characters. On a mismatch the star takes one more character and the pattern
    // resumes just after it. "*.a.b" against "x.a.a.b" first matches ".a." from position 1, fails
    // on "b" against "a", then moves the mark on to 3, where ".a.b" fits to the end.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // Going back to the latest star is enough: whatever an earlier star could take as
            // well, this one can take instead.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Once the text is used up, only stars may be left in the pattern, so "host*" matches "host"
    // but "host?" does not.
    return p == pattern.size();
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed by the salt.
bool hashed_match(std::string_view pattern, std::string_view name) {
    // The caller has already seen the three characters "|1|".
    pattern.remove_prefix(3);
    const std::size_t bar = pattern.find('|');
    if (bar == std::string_view::npos) return false;
    const auto salt = strict_base64(pattern.substr(0, bar));
    const auto hash = strict_base64(pattern.substr(bar + 1));
    if (!salt || !hash) return false;
    // The name is hashed whole, in the form host_pattern gives it: for another port that includes
    // the brackets and the port number.
    const QByteArray mac = QMessageAuthenticationCode::hash(
        QByteArray(name.data(), static_cast<qsizetype>(name.size())), *salt,
        QCryptographicHash::Sha1);
    return mac == *hash;
}

// Whether the host field of a line names `name`: some pattern matches and no negated one does.
bool hosts_field_matches(std::string_view field, std::string_view name) {
    // A hashed field holds a single name, so it is not split at commas.
    if (field.substr(0, 3) == "|1|") return hashed_match(field, name);
    bool matched = false;
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        std::string_view pattern = field.substr(0, comma);
        field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
        const bool negated = !pattern.empty() && pattern.front() == '!';
        if (negated) pattern.remove_prefix(1);
        // Empty patterns, from ",," or a lone "!", are passed over.
        if (pattern.empty() || !glob_match(pattern, name)) continue;
        // A negated hit decides at once, whatever matched before it: "*.lan,!nas.lan" first sets
        // `matched` for "nas.lan" and then returns false here. A field of negated patterns alone
        // never matches.
        if (negated) return false;
        matched = true;
    }
    return matched;
}

// One line that names the host. `text` is the whole line without its line ending, so it can be
// handed on as it was written.
struct KeyLine {
    std::string text;
    std::string key_type;
    std::string key_base64;
    bool revoked = false;
};

// Splits at runs of blanks and tabs. The views point into `line` and last no longer than its
// storage. No field is empty, which lets lines_for call front() on one without a test.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The key lines of the host `name`, "@revoked" ones marked; comments, other markers and lines of
// other hosts left out.
std::vector<KeyLine> lines_for(const std::string& path, std::string_view name) {
    std::vector<KeyLine> found;
    QFile file(QString::fromStdString(path));
    // A file that is missing or cannot be opened gives an empty list, just like a file without
    // lines for this host.
    if (!file.open(QIODevice::ReadOnly)) return found;
    const QByteArray content = file.readAll();
    // The views taken from here on point into `content`, which ends with this call; that is why
    // each KeyLine copies its strings.
    const std::string_view all(content.constData(), static_cast<std::size_t>(content.size()));
    std::size_t start = 0;
    int number = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        // The last line may lack a line feed; `start` then lands past the end and stops the loop.
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        start = end + 1;
        // Blank and comment lines count too, so the number in the log is the line's real place in
        // the file.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fields = fields_of(line);
        if (fields.empty() || fields[0].front() == '#') continue;
        std::string_view marker;
        if (fields[0].front() == '@') {
            marker = fields[0];
            // With the marker gone, marked and plain lines share one layout: hosts, key type, key.
            fields.erase(fields.begin());
        }
        // The host is tested before the marker, so the warning below appears only for lines that
        // concern this host.
        if (fields.size() < 3 || !hosts_field_matches(fields[0], name)) continue;
        if (marker == "@revoked") {
            found.push_back(
                {std::string(line), std::string(fields[1]), std::string(fields[2]), true});
        } else if (!marker.empty()) {
            append_log_line("known hosts: line " + std::to_string(number) + " of " + path + " (" +
                                std::string(marker) + " for " + std::string(name) +
                                ") is skipped: only plain host keys are supported",
                            DiagnosticsLevel::Warning);
        } else {
            found.push_back({std::string(line), std::string(fields[1]), std::string(fields[2])});
        }
    }
    return found;
}

// Compares the base64 text as it stands, without decoding it.
bool is_revoked(const std::vector<KeyLine>& lines, std::string_view key_type,
                std::string_view key_base64) {
    return std::any_of(lines.begin(), lines.end(), [&](const KeyLine& line) {
        return line.revoked && line.key_type == key_type && line.key_base64 == key_base64;
    });
}

}  // namespace

// Returns an empty string when the text is not base64 or decodes to no bytes; accept relies on
// this to turn down a malformed key.
std::string ssh_key_fingerprint(std::string_view key_base64) {
    const auto blob = strict_base64(key_base64);
    if (!blob || blob->isEmpty()) return {};
    const QByteArray digest = QCryptographicHash::hash(*blob, QCryptographicHash::Sha256);
    return "SHA256:" + digest.toBase64(QByteArray::OmitTrailingEquals).toStdString();
}

KnownHostsStore::KnownHostsStore() {
    std::lock_guard lock(override_mutex);
    // The path is settled here, so a later override affects only stores made after it.
    path_ = folder_override ? QDir(QString::fromStdString(*folder_override))
                                  .filePath(QStringLiteral("known_hosts"))
                                  .toStdString()
                            : ssh_known_hosts_path();
}

KnownHostsStore::KnownHostsStore(std::string path) : path_(std::move(path)) {}

void KnownHostsStore::set_folder_override(std::optional<std::string> folder) {
    std::lock_guard lock(override_mutex);
    folder_override = std::move(folder);
}

// Port 22 gives the bare host, port 2222 gives "[host]:2222", so a line for plain "host" does not
// cover the other port.
std::string KnownHostsStore::host_pattern(std::string_view host, int port) {
    if (port == 22) return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

KnownHostsStore::Lookup KnownHostsStore::lookup(std::string_view host, int port,
                                                std::string_view key_type,
                                                std::string_view key_base64) const {
    const std::vector<KeyLine> lines = lines_for(path_, host_pattern(host, port));
    Lookup result;
    // Revocation is tested over all lines first, so a revoked key is reported as such even when a
    // plain line also lists it.
    if (is_revoked(lines, key_type, key_base64)) {
        result.match = Match::Revoked;
        return result;
    }
    const KeyLine* first_stored = nullptr;
    for (const KeyLine& line : lines) {
        // A revoked line for a different key is no stored key: a host with nothing else is not
        // reported as changed.
        if (line.revoked) continue;
        if (line.key_type == key_type && line.key_base64 == key_base64) {
            result.match = Match::Known;
            return result;
        }
        // The search goes on, because a host may have several keys and a later line may hold the
        // offered one. Only when none does is the first stored key reported as the old one.
        if (!first_stored) first_stored = &line;
    }
    if (first_stored) {
        result.match = Match::Changed;
        result.stored_key_type = first_stored->key_type;
        result.stored_fingerprint = ssh_key_fingerprint(first_stored->key_base64);
    }
    return result;
}

std::vector<std::string> KnownHostsStore::entries_for(std::string_view host, int port) const {
    std::vector<std::string> entries;
    std::vector<KeyLine> lines = lines_for(path_, host_pattern(host, port));
    for (KeyLine& line : lines) {
        // A key is left out if any line revokes it, before or after its own. Only `text` is moved
        // from, so the type and key of earlier lines stay intact for the later is_revoked calls.
        if (line.revoked || is_revoked(lines, line.key_type, line.key_base64)) continue;
        entries.push_back(std::move(line.text));
    }
    return entries;
}

// Adds the offered entry at the end and keeps the lines already there, including those with other
// keys of the host. Throws std::runtime_error when the entry is malformed or the file cannot be
// read or written.
void KnownHostsStore::accept(const HostKeyOffer& offer) const {
    const auto fields = fields_of(offer.entry);
    // The line-break test is needed because fields_of splits only at blanks and tabs: a break
    // inside a field would put a second line into the file.
    if (fields.size() != 3 || offer.entry.find_first_of("\r\n") != std::string::npos ||
        ssh_key_fingerprint(fields[2]).empty()) {
        throw std::runtime_error("not a known-hosts entry");
    }
    const QString path = QString::fromStdString(path_);
    QByteArray content;
    {
        QFile current(path);
        // A missing file counts as empty, but one that exists and cannot be opened must stop the
        // call: the write below replaces the whole file and would drop its entries.
        if (current.exists()) {
            if (!current.open(QIODevice::ReadOnly)) {
                throw std::runtime_error("cannot read " + path_ + ": " +
                                         current.errorString().toStdString());
            }
            content = current.readAll();
        }
    }
    const QByteArray entry = QByteArray::fromStdString(offer.entry);
    for (const QByteArray& line : content.split('\n')) {
        // Trimming removes the "\r" of a file with Windows line endings, so an entry already
        // present is recognised and nothing is written.
        if (line.trimmed() == entry) return;
    }
    // Without this the entry would be joined to an unfinished last line.
    if (!content.isEmpty() && !content.endsWith('\n')) content += '\n';
    content += entry + '\n';

    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot make the folder " + folder.toStdString());
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place only at commit, so a failure at
    // any step leaves the old file as it was. The permissions are narrowed before that, not after.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit()) {
        throw std::runtime_error("cannot write " + path_ + ": " + file.errorString().toStdString());
    }
}

}  // namespace orvs
