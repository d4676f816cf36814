/*
 * Turns help topic ids into page paths below the resource root and loads a page as text.
 * topic_markdown_path tries the table of application topics, then the Python API page, then the
 * block topics, and gets its path from the builder for that kind. The builders start from
 * lang_dir, and none of them checks that the page exists; read_markdown_file finds that out.
 */
#include "help/paths.hpp"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <filesystem>
#include <system_error>

#include "help/topics.hpp"
#include "storage/paths.hpp"

namespace orvs {

namespace {

namespace fs = std::filesystem;

fs::path as_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string as_text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// Compares whole components, so "/h/ru2/x" is not inside "/h/ru", and the folder itself does not
// count as inside. weakly_canonical accepts a path whose last parts do not exist; an error counts
// as outside.
bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto it = real.begin();
    for (const fs::path& part : base) {
        if (it == real.end() || *it != part) return false;
        ++it;
    }
    return it != real.end();
}

}  // namespace

std::string repo_help_root() { return as_text(as_path(orvs_repo_root()) / "help"); }

std::string lang_dir(std::string_view language) {
    return as_text(as_path(repo_help_root()) / (language == "en" ? "en" : "ru"));
}

std::string app_markdown_path(std::string_view language, std::string_view slug) {
    return lang_dir(language) + "/app/" + std::string(slug) + ".md";
}

std::optional<std::string> block_markdown_path(std::string_view language, std::string_view category,
                                               std::string_view block_name) {
    for (const std::string_view part : {category, block_name}) {
        // The length 3 is needed because the set ends in a NUL, which a plain C string would drop.
        if (part.empty() || part.find_first_of(std::string_view("/\\\0", 3)) != part.npos) {
            return std::nullopt;
        }
    }
    const std::string folder = lang_dir(language);
    const std::string path =
        folder + "/blocks/" + std::string(category) + "/" + std::string(block_name) + ".md";
    // A category ".." passes the loop, yet blocks/../x.md stays in the language folder; a symbolic
    // link that leads out of it is refused here.
    if (!inside(as_path(path), as_path(folder))) return std::nullopt;
    return path;
}

std::string python_api_markdown_path(std::string_view language) {
    return lang_dir(language) + "/blocks/_python_api.md";
}

std::optional<std::string> topic_markdown_path(std::string_view language,
                                               std::string_view topic_id) {
    for (const auto& [topic, slug] : APP_TOPIC_SLUGS) {
        if (topic_id == topic) return app_markdown_path(language, slug);
    }
    // This id has no second colon, so parse_block_topic would turn it down.
    if (topic_id == PYTHON_API) return python_api_markdown_path(language);
    if (const auto block = parse_block_topic(topic_id)) {
        return block_markdown_path(language, block->first, block->second);
    }
    return std::nullopt;
}

std::optional<std::string> read_markdown_file(const std::string& path) {
    const QString name = QString::fromStdString(path);
    if (!QFileInfo(name).isFile()) return std::nullopt;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    // The pairs go first; otherwise each "\r\n" would become two line feeds.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text.toStdString();
}

}  // namespace orvs
