#include "player/templates.hpp"

#include <fstream>
#include <sstream>

#include "models/pytext.hpp"
#include "storage/paths.hpp"

namespace orvs {

std::filesystem::path player_templates_dir() {
    return std::filesystem::path(orvs_repo_root()) / "player";
}

std::string read_player_template(std::string_view file_name, const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / std::string(file_name);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        throw PlayerScriptError("player template missing or unreadable: " + path.string());
    }
    std::string out = text.str();
    if (!py::is_valid_utf8(out)) {
        throw PlayerScriptError("player template is not UTF-8: " + path.string());
    }
    return out;
}

PlayerTemplates PlayerTemplates::load(const std::filesystem::path& dir) {
    return {read_player_template("preamble.py", dir), read_player_template("debug_bridge.py", dir),
            read_player_template("main_section.py", dir)};
}

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_string_prefix(std::string_view word) {
    if (word.size() > 2) return false;
    for (const char c : word) {
        if (std::string_view("rRbBuUfF").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Skips a string literal whose quote stands at s[i]; returns the index after it.
std::size_t skip_string(std::string_view s, std::size_t i) {
    const char quote = s[i];
    const bool triple = s.substr(i, 3) == std::string(3, quote);
    i += triple ? 3 : 1;
    while (i < s.size()) {
        if (s[i] == '\\') {
            i += 2;
            continue;
        }
        if (triple) {
            if (s.substr(i, 3) == std::string(3, quote)) return i + 3;
        } else if (s[i] == quote || s[i] == '\n') {
            return i + 1;
        }
        ++i;
    }
    return i;
}

}  // namespace

std::set<std::string> python_name_tokens(std::string_view s) {
    std::set<std::string> names;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '#') {
            const std::size_t end = s.find('\n', i);
            i = end == std::string_view::npos ? s.size() : end;
        } else if (c == '\'' || c == '"') {
            i = skip_string(s, i);
        } else if (c >= '0' && c <= '9') {
            while (i < s.size() && (is_name_char(s[i]) || s[i] == '.')) ++i;
        } else if (is_name_start(c)) {
            const std::size_t start = i;
            while (i < s.size() && is_name_char(s[i])) ++i;
            const std::string_view word = s.substr(start, i - start);
            if (i < s.size() && (s[i] == '\'' || s[i] == '"') && is_string_prefix(word)) {
                i = skip_string(s, i);
            } else {
                names.emplace(word);
            }
        } else {
            ++i;
        }
    }
    return names;
}

std::set<std::string> reserved_script_names(const PlayerTemplates& templates) {
    std::set<std::string> names = {std::string(PLAYER_PROJECT_B64_NAME),
                                   std::string(PLAYER_RUNTIME_ZLIB_B64_NAME),
                                   std::string(PLAYER_LOG_LANGUAGE_NAME),
                                   // what Python binds in every module
                                   "__name__", "__doc__", "__package__", "__loader__", "__spec__",
                                   "__file__", "__cached__", "__builtins__", "__annotations__"};
    for (const std::string* text :
         {&templates.preamble, &templates.debug_bridge, &templates.main_section}) {
        names.merge(python_name_tokens(*text));
    }
    return names;
}

}  // namespace orvs
