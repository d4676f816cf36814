/*
 * Renders a project as one Python script in which every block is an async function that awaits the
 * functions of the blocks its links lead to. Modules are expanded first, then names are fixed for
 * the whole script, then each block is rendered from those names, so definitions and calls agree.
 * Nodes, function names and rendered nodes are parallel lists that share one index. User code and
 * parameter values are checked before they go in and fall back to comments or quoted text. The
 * deploy script adds the encoded project, the runtime, the debug bridge and the main section after
 * the functions.
 */
#include "player/codegen.hpp"

#include <zlib.h>

#include <QByteArray>

#include "blocks/enable.hpp"
#include "blocks/module_expand.hpp"
#include "models/json_writer.hpp"
#include "models/types.hpp"
#include "player/runtime_bundle.hpp"

namespace orvs {

// fromRawData does not copy, so the array borrows the caller's bytes; that holds because toBase64
// builds its own result before the expression ends.
std::string base64_encode(std::string_view bytes) {
    const QByteArray encoded =
        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
    return encoded.toStdString();
}

std::string zlib_compress(std::string_view bytes) {
    // compressBound gives the largest size the output can need. compress2 takes that size as the
    // room available and overwrites it with the bytes written, which is why the string is cut to
    // size afterwards.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(bytes.data()),
                             static_cast<uLong>(bytes.size()), 9);
    if (rc != Z_OK) throw PlayerScriptError("zlib compression failed");
    out.resize(size);
    return out;
}

namespace codegen {
namespace {

constexpr std::string_view INDENT = "    ";
// Maximum digits of an integer literal Python 3.11 compiles.
constexpr std::size_t MAX_INT_LITERAL_DIGITS = 4300;
// Names the rendered lines of a block function use besides the script's own globals.
const std::set<std::string> FUNCTION_LINE_NAMES = {"this", "globals", "hasattr"};

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string rstrip_ws(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0 && std::string_view(" \t\n\r\f\v").find(s[end - 1]) != std::string_view::npos) {
        --end;
    }
    return std::string(s.substr(0, end));
}

std::string strip_lf(std::string_view s) {
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s);
}

// The code as the tokenizer would split it: valid UTF-8, every line break a line feed.
std::string normalized_code(std::string_view code) {
    const std::string text = py::repair_utf8(code);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One complete string literal on one line: an opening quote, then characters with backslash
// escapes, and the same quote as the very last character.
bool is_single_line_string_literal(std::string_view t) {
    if (t.size() < 2 || (t.front() != '\'' && t.front() != '"')) return false;
    const char quote = t.front();
    for (std::size_t i = 1; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\n' || c == '\r' || c == '\0') return false;
        if (c == '\\') {
            // The character after a backslash is skipped, so an escaped quote does not close the
            // literal. A backslash before a line break is refused, as the literal would then go on
            // over a second line.
            ++i;
            if (i < t.size() && (t[i] == '\n' || t[i] == '\r')) return false;
            continue;
        }
        // The first bare quote must be the last character: 'a' + 'b' starts and ends with a quote
        // but closes at index 2, so it is an expression and not one literal.
        if (c == quote) return i == t.size() - 1;
    }
    return false;
}

// A whole number Python accepts as a literal: no leading zero unless it is all zeros, and not
// more digits than Python converts.
bool is_python_int_literal(std::string_view digits) {
    if (digits.size() > MAX_INT_LITERAL_DIGITS) return false;
    if (digits.size() > 1 && digits[0] == '0') {
        // "000" passes and "007" does not, since Python 3 rejects a non-zero decimal integer with
        // leading zeros.
        return digits.find_first_not_of('0') == std::string_view::npos;
    }
    return true;
}

// Turns code into comment lines that keep its relative indentation. The closing pass leaves a
// statement in place of the code, because comments alone do not make a Python body.
std::string commented_code(std::string_view code) {
    std::string text = normalized_code(code);
    while (!text.empty() && text.front() == '\n') text.erase(0, 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Tabs are expanded first so that dedent compares columns; a margin of tabs on one line and
    // spaces on the next would otherwise have nothing in common.
    text = py::dedent(py::expandtabs(text, 4));
    std::string out;
    bool first = true;
    for (const auto line : py::split_lines_lf(text)) {
        if (!first) out += '\n';
        first = false;
        out += '#';
        if (!line.empty()) {
            out += ' ';
            for (const char c : line) {
                // Python source may not hold a null character, not even in a comment, so it is
                // written out as visible text.
                if (c == '\0') {
                    out += "\\x00";
                } else {
                    out += c;
                }
            }
        }
    }
    return out + "\npass";
}

// Whether a text holds what a reader of the header takes for its project line: the name, white
// space, "=", white space, a double quote, text and a double quote. The body comes before the
// header, so no block may put such a text there.
bool holds_header_line(std::string_view text) {
    const std::string_view name = PLAYER_PROJECT_B64_NAME;
    // past the white space (Python's set) that starts at i
    const auto skip_space = [&](std::size_t i) {
        while (i < text.size()) {
            // Takes the bytes of one whole UTF-8 character, continuation bytes included, because
            // white space outside ASCII has several bytes and strip recognises it only when
            // complete.
            std::size_t next = i + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
                ++next;
            }
            if (!py::strip(text.substr(i, next - i)).empty()) break;
            i = next;
        }
        return i;
    };
    for (std::size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
        std::size_t i = skip_space(at + name.size());
        if (i >= text.size() || text[i] != '=') continue;
        i = skip_space(i + 1);
        if (i >= text.size() || text[i] != '"') continue;
        const std::size_t close = text.find('"', i + 1);
        // An empty pair of quotes does not count. After any failed test the search resumes one
        // character past the start of this match, so a later occurrence is still found.
        if (close != std::string_view::npos && close > i + 1) return true;
    }
    return false;
}

// The header's name with its first character escaped, as a string literal may write it.
std::string escape_header_name(std::string text) {
    const std::string name(PLAYER_PROJECT_B64_NAME);
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        // Python reads \x5f back as an underscore, so the string keeps its value while the source
        // text no longer spells the name. This relies on the name starting with an underscore.
        text.replace(at, 1, "\\x5f");
    }
    return text;
}

// The same in comment text, where the name is followed by a mark.
std::string mark_header_name(std::string text) {
    const std::string name(PLAYER_PROJECT_B64_NAME);
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + name.size() + 1)) {
        text.insert(at + name.size(), "_");
    }
    return text;
}

// Records the name it returns, so the next call with the same base gets another one: "Pump", then
// "Pump_1".
std::string unique_local(std::string_view base, TitleSet& taken) {
    std::string name = unique_name(base, taken);
    taken.insert(name);
    return name;
}

// The same for a local of one function: free of the script's names and of the locals so far.
std::string unique_local(std::string_view base, const TitleSet& script_taken, TitleSet& locals) {
    // Looks in both sets without merging them, so the script's names need not be copied for each
    // block; only the locals grow.
    const auto taken = [&](const std::string& name) {
        return script_taken.count(name) > 0 || locals.count(name) > 0;
    };
    std::string name(base);
    for (std::size_t n = 1; taken(name); ++n) name = std::string(base) + "_" + std::to_string(n);
    locals.insert(name);
    return name;
}

bool port_is_blank(std::string_view port) { return py::strip(port).empty(); }

struct FunctionParts {
    std::vector<std::string> lines;  // level 0 and level 1 lines before the user code
    std::vector<std::string> tail;   // after the user code
};

// Parameters stand in the order of the node's inputs, and callers pass their arguments by position
// in that same order.
std::string head_line(const std::string& name, const BlockNames& names) {
    return "async def " + name + "(" + py::join(", ", names.inputs) + "):";
}

// The rendered line finds the function's own object through the name of the running frame.
// Attributes set on that object outlast a call, which is how a block keeps its state between runs.
std::string self_lookup_line() {
    return std::string(INDENT) + "this = globals()[sys._getframe().f_code.co_name]";
}

// Reads the first input, so callers must first make sure there is one. The rendered return leaves
// the function before the user code and the calls to the next blocks.
std::string enable_check(const BlockNames& names) {
    return std::string(INDENT) + "if not _orvs_enable_running(" + names.inputs[0] + "):\n" +
           std::string(INDENT) + std::string(INDENT) + "return";
}

void append_downstream(std::vector<std::string>& lines, const std::vector<std::string>& calls) {
    if (calls.empty()) return;
    lines.push_back(std::string(INDENT) + "# Автосвязи: вызов следующих блоков");
    for (const auto& call : calls) lines.push_back(std::string(INDENT) + call);
}

// The function with the block code in place; when that does not compile, the code as comments.
std::string assemble_function(const std::vector<std::string>& before, std::string_view code,
                              bool has_code, const std::vector<std::string>& after,
                              const BlockFunctionCheck& check, bool guarded) {
    // The empty last entry makes the joined text end in a line feed.
    auto compose = [&](const std::string& code_lines) {
        std::vector<std::string> lines = before;
        if (has_code) lines.push_back(code_lines);
        lines.insert(lines.end(), after.begin(), after.end());
        lines.emplace_back();
        return py::join("\n", lines);
    };
    if (!has_code) return compose({});
    // In a guarded rendering the code is not compiled at all: it goes in as comments with the name
    // marked, even if it would have passed the check.
    if (guarded && !py::strip(code).empty()) {
        return compose(_indent(mark_header_name(commented_code(code)), 1));
    }
    std::string text = compose(_render_user_code(code));
    // The check gets the complete function, because things such as await or return are valid only
    // inside one. Blank code is not checked, since it renders as the fallback.
    if (py::strip(code).empty() || check(text)) return text;
    return compose(_indent(commented_code(code), 1));
}

// A parameter's literal in a guarded rendering: parenthesised, the header's name escaped.
std::string guarded_literal(const Json& value, const BlockFunctionCheck& check) {
    std::string literal = _literal_value(value, check);
    if (literal.find(PLAYER_PROJECT_B64_NAME) != std::string::npos) {
        literal = escape_header_name(py::repr_str(py::repair_utf8(
            py::strip(value.is_string() ? value.get_ref<const std::string&>() : py::str(value)))));
    }
    // The bracket comes between "=" and the quote, so a line such as NAME = ("abc") does not have
    // the shape of the header line even if the parameter's variable bears that name.
    return "(" + literal + ")";
}

}  // namespace

// Builds an ASCII identifier: "2nd pump" becomes "_2nd_pump", "class" becomes "class_value" and
// "Насос 2" becomes "______2". Different texts can give the same result, so callers must still
// make it unique. The fallback is returned as it is and has to be a valid identifier already.
std::string _safe_identifier(std::string_view text, std::string_view fallback) {
    const std::string trimmed = py::repair_utf8(py::strip(text));
    if (trimmed.empty()) return std::string(fallback);
    std::string out;
    out.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto byte = static_cast<unsigned char>(trimmed[i]);
        if (byte < 0x80) {
            out += is_ascii_alnum(static_cast<char>(byte)) || byte == '_' ? static_cast<char>(byte)
                                                                          : '_';
            ++i;
            continue;
        }
        // one "_" per code point
        out += '_';
        ++i;
        while (i < trimmed.size() && (static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) ++i;
    }
    if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
    if (py::is_python_keyword(out)) out += "_value";
    return out;
}

std::string _port_var(std::string_view port) { return _safe_identifier(port, "port"); }

// The result is parallel to project.nodes. Earlier nodes get the plain name, so of two blocks
// titled "Pump" the second becomes "Pump_1"; changing the order of the nodes can therefore change
// function names.
std::vector<std::string> _build_function_names(const Project& project,
                                               const std::set<std::string>& reserved) {
    TitleSet taken(reserved.begin(), reserved.end());
    std::vector<std::string> names;
    names.reserve(project.nodes.size());
    for (const auto& node : project.nodes) {
        names.push_back(unique_local(_safe_identifier(node.title, "block"), taken));
    }
    return names;
}

// Chooses the Python literal by the look of the trimmed text: empty gives None, true and false in
// any case give the booleans, "12" and "-1.5" stay numbers, and a complete quoted string stays as
// written. Anything else becomes a quoted string, so "+5", "1e5" and "007" are text.
std::string _literal_value(const Json& value, const BlockFunctionCheck& check) {
    const std::string text = py::repair_utf8(
        py::strip(value.is_string() ? value.get_ref<const std::string&>() : py::str(value)));
    if (text.empty()) return "None";
    const std::string lowered = py::lower(text);
    if (lowered == "true") return "True";
    if (lowered == "false") return "False";
    const std::string_view unsigned_part =
        text[0] == '-' ? std::string_view(text).substr(1) : std::string_view(text);
    if (py::is_ascii_digits(unsigned_part)) {
        return is_python_int_literal(unsigned_part) ? text : py::repr_str(text);
    }
    // Both sides of the first point must be digits, so "1.2.3" falls through and is quoted.
    // Leading zeros need no test here, because Python accepts 01.5 as a float.
    const std::size_t point = unsigned_part.find('.');
    if (point != std::string_view::npos && py::is_ascii_digits(unsigned_part.substr(0, point)) &&
        py::is_ascii_digits(unsigned_part.substr(point + 1))) {
        return text;
    }
    const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
    // The scan only finds where the literal ends. A malformed escape such as '\xZZ' passes it, so
    // the text is also compiled in a small function that never reaches the script.
    if (is_quote(text.front()) && is_quote(text.back()) && is_single_line_string_literal(text) &&
        check("async def _orvs_literal():\n" + std::string(INDENT) + "_ = " + text + "\n")) {
        return text;
    }
    return py::repr_str(text);
}

// Every line gets the prefix, blank lines and the lines inside a triple-quoted string included.
std::string _indent(std::string_view text, int level) {
    std::string prefix;
    for (int i = 0; i < level; ++i) prefix += INDENT;
    std::string out;
    bool first = true;
    for (const auto line : py::split_lines_lf(text)) {
        if (!first) out += '\n';
        first = false;
        out += prefix;
        out.append(line);
    }
    return out;
}

std::string _render_user_code(std::string_view code, std::string_view fallback) {
    std::string text = normalized_code(code);
    // Only line feeds are cut from the ends, not spaces. Were the first line to lose its
    // indentation, dedent would find no common margin and the lines below would stay indented too
    // far. Blank code gives the indented fallback.
    const std::size_t begin = text.find_first_not_of('\n');
    if (begin == std::string::npos) return _indent(fallback, 1);
    text = text.substr(begin, text.find_last_not_of('\n') - begin + 1);
    if (py::strip(text).empty()) return _indent(fallback, 1);
    return _indent(py::dedent(py::expandtabs(text, 4)), 1);
}

// The names must have been built from this same node, because outputs is read with the index of
// node.outputs. Of two outputs with the same name the first one is used; a port not found there
// gets the plain name derived from its text.
std::string BlockNames::source_var(const Node& node, std::string_view port) const {
    for (std::size_t i = 0; i < node.outputs.size(); ++i) {
        if (node.outputs[i] == port && !outputs[i].empty()) return outputs[i];
    }
    return _port_var(port);
}

ScriptNames _script_names(const Project& project, const std::set<std::string>& reserved) {
    ScriptNames script;
    script.reserved = reserved;
    script.function_names = _build_function_names(project, reserved);
    for (std::size_t i = 0; i < project.nodes.size(); ++i) {
        // emplace keeps the first entry, so if two nodes share an id, links to it lead to the
        // earlier one.
        script.node_index.emplace(project.nodes[i].id, i);
    }
    // These are pointers into project.links: the project must outlive the returned names, and its
    // links must not be changed meanwhile.
    for (const Link& link : project.links) script.links_from[link.source_node_id].push_back(&link);
    script.taken.insert(reserved.begin(), reserved.end());
    script.taken.insert(FUNCTION_LINE_NAMES.begin(), FUNCTION_LINE_NAMES.end());
    script.taken.insert(script.function_names.begin(), script.function_names.end());
    return script;
}

// Inputs choose first, then outputs, then parameters, so an input and an output both called "x"
// become "x" and "x_1". Locals also avoid every function name, since a local of that name would
// hide the function from the calls rendered in this block.
BlockNames _block_names(const Node& node, const ScriptNames& script) {
    TitleSet locals;
    const auto local = [&](std::string_view base) {
        return unique_local(base, script.taken, locals);
    };
    BlockNames names;
    for (const auto& port : node.inputs) names.inputs.push_back(local(_port_var(port)));
    for (const auto& port : node.outputs) {
        // A blank output keeps an empty entry so that the list stays parallel to node.outputs; the
        // renderers skip it when they assign values.
        names.outputs.push_back(port_is_blank(port) ? std::string() : local(_port_var(port)));
    }
    if (node.params.is_object()) {
        for (const auto& [key, value] : node.params.items()) {
            (void)value;
            names.params.push_back(local(_safe_identifier(key, "param")));
        }
    }
    return names;
}

// Makes one call per target block however many links lead to it, in the order in which the targets
// first appear among the links. With out_1 and out_2 both linked to in_2 of a block B whose inputs
// are in_1 and in_2, the result is "await B(None, [out_1, out_2])".
std::vector<std::string> _build_downstream_calls(const Node& node, const BlockNames& names,
                                                 const std::vector<Node>& rendered_nodes,
                                                 const ScriptNames& script) {
    struct Target {
        std::size_t index;
        std::vector<std::pair<std::string, std::vector<std::string>>> ports;
    };
    std::vector<Target> targets;
    const auto from = script.links_from.find(node.id);
    if (from == script.links_from.end()) return {};
    for (const Link* each : from->second) {
        const Link& link = *each;
        const auto found = script.node_index.find(link.target_node_id);
        // A link to a node that is not in the project is left out.
        if (found == script.node_index.end()) continue;
        auto target = std::find_if(targets.begin(), targets.end(),
                                   [&](const Target& t) { return t.index == found->second; });
        if (target == targets.end()) target = targets.insert(targets.end(), {found->second, {}});
        auto port = std::find_if(target->ports.begin(), target->ports.end(),
                                 [&](const auto& p) { return p.first == link.target_port; });
        if (port == target->ports.end()) {
            port = target->ports.insert(target->ports.end(), {link.target_port, {}});
        }
        port->second.push_back(names.source_var(node, link.source_port));
    }
    std::vector<std::string> calls;
    for (const auto& target : targets) {
        // Arguments follow the inputs of the rendered node, the same list its head line is made
        // from, so their number matches even where an enable input was added. A link to a port
        // that the target does not have adds no argument.
        const Node& target_node = rendered_nodes[target.index];
        std::vector<std::string> args;
        for (const auto& input : target_node.inputs) {
            const auto port = std::find_if(target.ports.begin(), target.ports.end(),
                                           [&](const auto& p) { return p.first == input; });
            if (port == target.ports.end()) {
                args.emplace_back("None");
            } else if (port->second.size() == 1) {
                args.push_back(port->second.front());
            } else {
                args.push_back("[" + py::join(", ", port->second) + "]");
            }
        }
        calls.push_back("await " + script.function_names[target.index] + "(" +
                        py::join(", ", args) + ")");
    }
    return calls;
}

namespace {

// Renders the function in a fixed order: restore state on the first call, fill in missing inputs,
// test the enable input, set parameters and outputs, run the user code, call the next blocks. The
// user code stands directly in the function, so a return in it also skips those calls.
std::string render_logic(std::size_t index, const Project& project,
                         const std::vector<Node>& rendered_nodes, const ScriptNames& script,
                         const BlockFunctionCheck& check, bool guarded) {
    const Node& node = rendered_nodes[index];
    const std::string& name = script.function_names[index];
    const BlockNames names = _block_names(node, script);
    const std::string in1 = std::string(INDENT);
    const std::string in2 = in1 + std::string(INDENT);
    const auto stored = [&](const std::string& port) {
        return std::find(node.store_in_db.begin(), node.store_in_db.end(), port) !=
               node.store_in_db.end();
    };

    // The _start_init attribute marks the first call. In that call alone the inputs are
    // overwritten, with the saved value for a port in store_in_db and with None for the others.
    std::vector<std::string> before = {
        head_line(name, names), self_lookup_line(),
        in1 + "if not hasattr(this, \"_start_init\"):", in2 + "this._start_init = 1"};
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
        before.push_back(in2 + names.inputs[i] + " = " +
                         (stored(node.inputs[i]) ? "_db_get(" + py::repr_str(name) + ", " +
                                                       py::repr_str(node.inputs[i]) + ", None)"
                                                 : std::string("None")));
    }
    if (node.inputs.empty()) before.push_back(in2 + "pass");
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
        const std::string& var = names.inputs[i];
        // None stands for an input that got no value in this call, and the last one is used
        // instead: after a call with 5, a call with None sees 5 again. The result is then
        // remembered on the function object.
        before.push_back(in1 + "if " + var + " is None and hasattr(this, " + py::repr_str(var) +
                         "):");
        before.push_back(in2 + var + " = this." + var);
        before.push_back(in1 + "this." + var + " = " + var);
        if (stored(node.inputs[i])) {
            // Saved under the function name and the original port name, the same pair that _db_get
            // uses above; if the two differed, the saved value would not be found after a restart.
            before.push_back(in1 + "_db_set(" + py::repr_str(name) + ", " +
                             py::repr_str(node.inputs[i]) + ", " + var + ")");
        }
    }
    // Comes after the inputs are remembered, so an enable input without a new value is judged by
    // its last one, and values that arrive while the block is off are not lost.
    if (!node.inputs.empty() && node.inputs[0] == LOGIC_ENABLE_PORT) {
        before.push_back(enable_check(names));
    }
    if (node.params.is_object() && !node.params.empty()) {
        before.push_back(in1 + "# Параметры блока");
        std::size_t k = 0;
        for (const auto& [key, value] : node.params.items()) {
            (void)key;
            // The counter relies on _block_names having walked the same parameters in the same
            // order.
            before.push_back(
                in1 + names.params[k++] + " = " +
                (guarded ? guarded_literal(value, check) : _literal_value(value, check)));
        }
    }
    if (!node.outputs.empty()) {
        before.push_back(in1 + "# Значения выходов заполняются пользовательским кодом");
        for (const auto& var : names.outputs) {
            // Each named output exists before the user code runs; without this, a call below would
            // fail on an output that the code never assigned.
            if (!var.empty()) before.push_back(in1 + var + " = None");
        }
    }
    before.push_back(in1 + "# Пользовательская часть");
    std::vector<std::string> after;
    append_downstream(after, _build_downstream_calls(node, names, rendered_nodes, script));
    return assemble_function(before, node.code, true, after, check, guarded);
}

// Renders the other block types, without remembered inputs or parameter assignments. Custom and
// connection blocks run their code, and only custom ones test the enable input. The normalized
// type is one of five plain words, so it can stand in quotes without escaping.
std::string render_non_logic(std::size_t index, const Project& project,
                             const std::vector<Node>& rendered_nodes, const ScriptNames& script,
                             const BlockFunctionCheck& check, bool guarded) {
    const Node& node = rendered_nodes[index];
    const BlockNames names = _block_names(node, script);
    const std::string type = normalize_block_type(node.block_type);
    const std::string in1 = std::string(INDENT);
    std::vector<std::string> before = {head_line(script.function_names[index], names),
                                       self_lookup_line(),
                                       in1 + "this.block_type = '" + type + "'"};
    bool has_code = false;
    if (type == BLOCK_TYPE_CUSTOM) {
        before.push_back(in1 + "# Кастомный блок: чистый Python без автодополнений");
        if (!node.inputs.empty() && node.inputs[0] == LOGIC_ENABLE_PORT) {
            before.push_back(enable_check(names));
        }
        has_code = true;
    } else if (type == BLOCK_TYPE_INIT) {
        before.push_back(in1 + "# Инициализационный блок: импульс 1 на всех выходах out_N");
        for (const auto& var : names.outputs) {
            if (!var.empty()) before.push_back(in1 + var + " = 1");
        }
        // An init block with outputs only sends its 1s; its own code is used when it has no
        // outputs at all.
        has_code = node.outputs.empty();
    } else if (type == BLOCK_TYPE_CONNECTION) {
        before.push_back(in1 + "# Блок подключения (TCP/UDP/WebSocket/SSH/COM)");
        has_code = true;
    } else {
        before.push_back(in1 + "pass");
    }
    std::vector<std::string> after;
    append_downstream(after, _build_downstream_calls(node, names, rendered_nodes, script));
    return assemble_function(before, node.code, has_code, after, check, guarded);
}

}  // namespace

// Renders the block normally first and repeats it in guarded form only if the finished text looks
// like the header's project line. The whole text is tested, because the parts may form such a line
// only when put together.
std::string _render_logic_block(std::size_t index, const Project& project,
                                const std::vector<Node>& rendered_nodes, const ScriptNames& script,
                                const BlockFunctionCheck& check) {
    std::string text = render_logic(index, project, rendered_nodes, script, check, false);
    if (holds_header_line(text)) {
        text = render_logic(index, project, rendered_nodes, script, check, true);
    }
    return text;
}

// Uses the same two steps as _render_logic_block; here the guarded form affects only the user
// code, as no parameter values are written.
std::string _render_non_logic_block(std::size_t index, const Project& project,
                                    const std::vector<Node>& rendered_nodes,
                                    const ScriptNames& script, const BlockFunctionCheck& check) {
    std::string text = render_non_logic(index, project, rendered_nodes, script, check, false);
    if (holds_header_line(text)) {
        text = render_non_logic(index, project, rendered_nodes, script, check, true);
    }
    return text;
}

}  // namespace codegen

std::string generate_project_script(const Project& project, const ModuleStore& store,
                                    const BlockFunctionCheck& check, bool _already_expanded) {
    std::optional<Project> own;
    if (!_already_expanded) own = expand_project_modules(project, store);
    // A project that is already expanded is used in place, without a copy. Either way the object
    // lives to the end of the function, which the link pointers in the script names need.
    const Project& expanded = own ? *own : project;
    const PlayerTemplates templates = PlayerTemplates::load();

    const codegen::ScriptNames script =
        codegen::_script_names(expanded, reserved_script_names(templates));
    std::vector<Node> rendered;
    rendered.reserve(expanded.nodes.size());
    // All nodes are prepared before the first one is rendered, because a block's calls read the
    // inputs of its targets, which may come later in the list.
    for (const Node& node : expanded.nodes) {
        rendered.push_back(ensure_logic_enable_input(node, store));
    }

    // The two empty entries leave two blank lines between the preamble and the first function.
    std::vector<std::string> parts = {codegen::rstrip_ws(templates.preamble), "", ""};
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        parts.push_back(
            normalize_block_type(rendered[i].block_type) == BLOCK_TYPE_LOGIC
                ? codegen::_render_logic_block(i, expanded, rendered, script, check)
                : codegen::_render_non_logic_block(i, expanded, rendered, script, check));
    }
    return codegen::rstrip_ws(py::join("\n", parts)) + "\n";
}

std::string generate_device_deploy_script(
    const Project& project, const ModuleStore& store, const BlockFunctionCheck& check,
    Language language, const std::optional<std::filesystem::path>& engine_source_dir) {
    return generate_expanded_deploy_script(expand_project_modules(project, store), store, check,
                                           language, engine_source_dir);
}

std::string generate_expanded_deploy_script(
    const Project& expanded, const ModuleStore& store, const BlockFunctionCheck& check,
    Language language, const std::optional<std::filesystem::path>& engine_source_dir) {
    // Passes true because the project is expanded already, so the functions and the encoded
    // project below describe the same blocks.
    const std::string body =
        codegen::rstrip_ws(generate_project_script(expanded, store, check, true));
    // The project is encoded without compression, while the runtime source is compressed first;
    // whatever reads the two values has to undo exactly these steps.
    const std::string project_b64 = base64_encode(py::json_dumps_compact(expanded.to_dict()));
    const std::string engine_b64 =
        base64_encode(zlib_compress(assemble_standalone_runtime_source(engine_source_dir)));
    const PlayerTemplates templates = PlayerTemplates::load();

    std::string header;
    // Values go between the quotes unescaped. That is fine for base64, whose alphabet has no quote
    // or backslash, but another kind of value would need escaping.
    const auto assignment = [&](std::string_view name, const std::string& value) {
        header.append(name);
        header += " = \"" + value + "\"\n";
    };
    assignment(PLAYER_PROJECT_B64_NAME, project_b64);
    assignment(PLAYER_RUNTIME_ZLIB_B64_NAME, engine_b64);
    assignment(PLAYER_LOG_LANGUAGE_NAME, std::string(language_code(language)));
    header += '\n';

    // The bridge is moved to the left margin, while the main section keeps its indentation and
    // loses only the line feeds at its ends. Both follow the assignments, so the header values
    // exist when their code runs.
    return body + "\n" + header + codegen::strip_lf(py::dedent(templates.debug_bridge)) + "\n\n" +
           codegen::strip_lf(templates.main_section) + "\n" + "\n";
}

}  // namespace orvs
