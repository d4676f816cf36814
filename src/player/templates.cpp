/*
 * Reads the Python templates and finds, without an interpreter, which names they occupy. A small
 * scanner cuts a text into logical lines of tokens; one pass over those lines gathers the names
 * bound at module level, another the built-ins mentioned. Both results are joined with the
 * header's names into the set that generated functions must avoid. The scanner knows tokens,
 * indents and bracket depth but no grammar, so it does not report a malformed text. The passes
 * keep no state between calls.
 */
#include "player/templates.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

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
    // The values are matched to the fields by position. All three are strings, so a swapped pair
    // would still compile.
    return {read_player_template("preamble.py", dir), read_player_template("debug_bridge.py", dir),
            read_player_template("main_section.py", dir)};
}

namespace {

// Compared by range, so the answer does not depend on the locale.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Tells the r of r"..." from a variable's name. An empty word would pass, but the caller's word
// has at least one character.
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
    // Decides how the literal closes. An empty "" followed by anything but a third quote is not
    // triple, so its second quote closes it at once.
    const bool triple = s.substr(i, 3) == std::string(3, quote);
    i += triple ? 3 : 1;
    while (i < s.size()) {
        if (s[i] == '\\') {
            // The escaped character is passed unseen, so an escaped quote does not close the
            // literal. This holds for raw strings as well, where Python also lets a backslash keep
            // the quote from closing. After a backslash at the very end the index may lie past the
            // text, so callers must compare it with the size before use.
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

namespace {

// Keywords are Name tokens too. Other stands for a string or a number and has empty text; it keeps
// its place in the line, so the neighbours on either side are not taken for adjacent tokens.
struct Token {
    enum class Kind { Name, Op, Other } kind;
    std::string text;
    int depth;  // brackets open before the token
};

// The scanner hands out only lines with at least one token, which lets callers read the first
// without a test. The indent is that of the line's first physical line.
struct LogicalLine {
    std::size_t indent = 0;
    std::vector<Token> tokens;
};

// The first match wins, so a longer operator must stand before its own beginning: with "**" ahead
// of "**=", the text "**=" would split into "**" and "=" and look like a plain assignment.
const std::vector<std::string_view> MULTI_CHAR_OPS = {
    "**=", "//=", ">>=", "<<=", "==", "!=", "<=", ">=", "+=", "-=", "*=", "/=",
    "%=",  "&=",  "|=",  "^=",  "@=", "->", ":=", "**", "//", "<<", ">>"};

// The statements of a Python text, one per logical line, as name and operator tokens; strings,
// numbers and comments leave no token of their own.
std::vector<LogicalLine> logical_lines(std::string_view s) {
    std::vector<LogicalLine> lines;
    LogicalLine current;
    int depth = 0;
    bool at_line_start = true;
    std::size_t i = 0;
    // Blank lines and lines with only a comment have no tokens and are dropped here.
    const auto end_line = [&] {
        if (!current.tokens.empty()) lines.push_back(std::move(current));
        current = LogicalLine{};
        at_line_start = true;
    };
    while (i < s.size()) {
        if (at_line_start) {
            std::size_t indent = 0;
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
                // A tab moves to the next multiple of eight, as in Python: two spaces and a tab
                // give 2 + 6 = 8.
                indent += s[i] == '\t' ? 8 - indent % 8 : 1;
                ++i;
            }
            current.indent = indent;
            at_line_start = false;
            continue;
        }
        const char c = s[i];
        if (c == '#') {
            const std::size_t stop = s.find('\n', i);
            // Stops on the line feed, not after it, so that the next turn can still end the
            // statement.
            i = stop == std::string_view::npos ? s.size() : stop;
        } else if (c == '\n') {
            ++i;
            // Inside brackets a line feed ends nothing; the statement runs on and keeps its first
            // indent.
            if (depth == 0) end_line();
        } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
            i += 2;
        } else if (c == '\'' || c == '"') {
            i = skip_string(s, i);
            current.tokens.push_back({Token::Kind::Other, "", depth});
        } else if (c >= '0' && c <= '9') {
            while (i < s.size() && (is_name_char(s[i]) || s[i] == '.')) ++i;
            // Letters and dots went along with the digits, so the "x1F" of 0x1F or the "e3" of
            // 1.5e3 does not become a name.
            current.tokens.push_back({Token::Kind::Other, "", depth});
        } else if (is_name_start(c)) {
            const std::size_t start = i;
            while (i < s.size() && is_name_char(s[i])) ++i;
            const std::string_view word = s.substr(start, i - start);
            if (i < s.size() && (s[i] == '\'' || s[i] == '"') && is_string_prefix(word)) {
                i = skip_string(s, i);
                current.tokens.push_back({Token::Kind::Other, "", depth});
            } else {
                current.tokens.push_back({Token::Kind::Name, std::string(word), depth});
            }
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
            ++i;
        } else {
            std::string op(1, c);
            for (const auto multi : MULTI_CHAR_OPS) {
                if (s.substr(i, multi.size()) == multi) {
                    op = std::string(multi);
                    break;
                }
            }
            if (op == "(" || op == "[" || op == "{") {
                current.tokens.push_back({Token::Kind::Op, op, depth});
                ++depth;
            } else if (op == ")" || op == "]" || op == "}") {
                // Lowered before the token is stored, so a closing bracket has the same depth as
                // its opening one. The floor of zero matters for a stray bracket: below zero, the
                // test for the end of a line would fail from then on.
                depth = std::max(depth - 1, 0);
                current.tokens.push_back({Token::Kind::Op, op, depth});
            } else {
                current.tokens.push_back({Token::Kind::Op, op, depth});
            }
            i += op.size();
        }
    }
    // Stores a last statement that has no line feed after it.
    end_line();
    return lines;
}

bool is_op(const Token& t, std::string_view op) {
    return t.kind == Token::Kind::Op && t.text == op;
}
bool is_name(const Token& t, std::string_view name) {
    return t.kind == Token::Kind::Name && t.text == name;
}

// The names an import statement binds: each alias, else the first part of each dotted module
// ("import") or the imported name ("from").
void add_import_names(const std::vector<Token>& t, std::set<std::string>& names) {
    std::size_t i = 1;
    if (is_name(t[0], "from")) {
        while (i < t.size() && !is_name(t[i], "import")) ++i;
        ++i;
    }
    std::optional<std::string> item;
    // Runs one step past the last token so that the final item is stored as if a comma followed.
    // "import a.b as c, d.e" gives c and d: the alias replaces a, and e is ignored because d is
    // already held. Brackets around a "from" list are passed over.
    for (; i <= t.size(); ++i) {
        if (i == t.size() || is_op(t[i], ",")) {
            if (item) names.insert(*item);
            item.reset();
        } else if (is_name(t[i], "as") && i + 1 < t.size()) {
            item = t[++i].text;
        } else if (t[i].kind == Token::Kind::Name && !item) {
            item = t[i].text;
        }
    }
}

// The names assigned at the top of the targets in tokens [begin, end).
void add_target_names(const std::vector<Token>& t, std::size_t begin, std::size_t end,
                      std::set<std::string>& names) {
    for (std::size_t i = begin; i < end; ++i) {
        if (t[i].kind != Token::Kind::Name || py::is_python_keyword(t[i].text)) continue;
        const bool attribute = i > begin && is_op(t[i - 1], ".");
        // Storing into an attribute or an element binds no name: "a, b.c, d[0] = v" yields only a.
        const bool subscripted =
            i + 1 < end && (is_op(t[i + 1], ".") || is_op(t[i + 1], "[") || is_op(t[i + 1], "("));
        if (!attribute && !subscripted && t[i].depth == t[begin].depth) names.insert(t[i].text);
    }
}

// Expects at least one token. The first one decides how the statement is read.
void add_statement_names(const std::vector<Token>& t, std::set<std::string>& names) {
    const Token& head = t[0];
    if (is_name(head, "import") || is_name(head, "from")) return add_import_names(t, names);
    if (is_name(head, "for")) {
        // Only an "in" outside brackets ends the targets.
        std::size_t in = 1;
        while (in < t.size() && !(is_name(t[in], "in") && t[in].depth == 0)) ++in;
        return add_target_names(t, 1, in, names);
    }
    if (is_name(head, "with") || is_name(head, "except")) {
        for (std::size_t i = 1; i + 1 < t.size(); ++i) {
            if (is_name(t[i], "as") && t[i].depth == 0) names.insert(t[i + 1].text);
        }
        return;
    }
    if (head.kind == Token::Kind::Name && py::is_python_keyword(head.text)) return;
    // an assignment: every part before the last "=", or the target of an augmented or
    // annotated one
    std::size_t part = 0;
    // In "a = b = 1" the first "=" adds a and moves part to 2, the second adds b. Signs inside
    // brackets are skipped, so f(a=1) binds nothing. A colon counts only while part is 0: "x: int
    // = 5" gives x, but the colon in "f = lambda x: x" comes after an "=" and must not make x a
    // target.
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i].depth != 0 || t[i].kind != Token::Kind::Op) continue;
        const std::string& op = t[i].text;
        if (op == "=") {
            add_target_names(t, part, i, names);
            part = i + 1;
        } else if ((op.size() >= 2 && op.back() == '=' && op != "==" && op != "!=" && op != "<=" &&
                    op != ">=") ||
                   (op == ":" && part == 0)) {
            add_target_names(t, 0, i, names);
            return;
        }
    }
}

}  // namespace

std::set<std::string> python_module_level_names(std::string_view source) {
    std::set<std::string> names;
    std::optional<std::size_t> body_of;  // the indent of the def or class whose body this is
    for (const LogicalLine& line : logical_lines(source)) {
        // Skips lines deeper than the latest def or class. Depth alone does not exclude a line:
        // statements indented under a module-level "if" or "try" are still read, as they bind
        // module names too.
        if (body_of && line.indent > *body_of) continue;
        body_of.reset();
        const auto& t = line.tokens;
        std::size_t i = 0;
        if (is_op(t[0], "@")) continue;
        if (is_name(t[0], "async") && t.size() > 1) i = 1;
        if ((is_name(t[i], "def") || is_name(t[i], "class")) && i + 1 < t.size()) {
            names.insert(t[i + 1].text);
            body_of = line.indent;
            continue;
        }
        // statements after a compound header's colon on the same line, and the header itself
        std::size_t begin = 0;
        for (std::size_t k = 0; k <= t.size(); ++k) {
            // The end of the line closes the last piece like a semicolon does. Empty pieces are
            // left out because add_statement_names reads the first token.
            if (k == t.size() || (t[k].depth == 0 && is_op(t[k], ";"))) {
                if (k > begin) {
                    add_statement_names(std::vector<Token>(t.begin() + begin, t.begin() + k),
                                        names);
                }
                begin = k + 1;
            }
        }
    }
    return names;
}

// Function bodies are searched as well, unlike for bound names: a module-level function named like
// a built-in would hide it from every function of the script.
std::set<std::string> python_builtins_used(std::string_view source) {
    std::set<std::string> names;
    for (const LogicalLine& line : logical_lines(source)) {
        const auto& t = line.tokens;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i].kind != Token::Kind::Name || !py::is_python_builtin(t[i].text)) continue;
            if (py::is_python_keyword(t[i].text)) continue;  // True, False, None
            if (i > 0 && is_op(t[i - 1], ".")) continue;     // an attribute
            if (t[i].depth > 0 && i + 1 < t.size() && is_op(t[i + 1], "=")) continue;  // key=
            names.insert(t[i].text);
        }
    }
    return names;
}

// The header's three names are listed by hand because they are read from constants, not found in a
// template's text.
std::set<std::string> reserved_script_names(const PlayerTemplates& templates) {
    std::set<std::string> names = {std::string(PLAYER_PROJECT_B64_NAME),
                                   std::string(PLAYER_RUNTIME_ZLIB_B64_NAME),
                                   std::string(PLAYER_LOG_LANGUAGE_NAME),
                                   // what Python binds in every module
                                   "__name__", "__doc__", "__package__", "__loader__", "__spec__",
                                   "__file__", "__cached__", "__builtins__", "__annotations__"};
    for (const std::string* text :
         {&templates.preamble, &templates.debug_bridge, &templates.main_section}) {
        names.merge(python_module_level_names(*text));
        names.merge(python_builtins_used(*text));
    }
    // what the rendered block functions call
    names.insert({"globals", "hasattr"});
    return names;
}

}  // namespace orvs
