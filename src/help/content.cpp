/*
 * Assembles the Markdown page for one help topic. build_help_page reloads the library templates,
 * looks for a page file, and then gives one of four results: a module page, a block page, the page
 * file as it stands, or a short not-found page. A block page starts from its page file when there
 * is one and gains port and parameter tables, notes, the Python reference and example code where
 * they apply. The pieces are collected as strings and joined with line breaks; a port or parameter
 * without a description shows a dash.
 */
#include "help/content.hpp"

#include <algorithm>
#include <vector>

#include "blocks/module_boundary.hpp"
#include "help/descriptions.hpp"
#include "help/paths.hpp"
#include "help/topics.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "models/types.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"

namespace orvs {

namespace {

// str.rstrip() with Python's whitespace set.
std::string rstrip(std::string_view text) {
    // keep is the end of the last character that isn't white space. The scan runs forward by whole
    // UTF-8 characters, since going back by bytes could take part of a character for a space. For
    // ab followed by two spaces, keep stops at 2 while pos goes on to 4, and ab is returned.
    std::size_t keep = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        std::size_t length = lead < 0x80    ? 1
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC0 ? 2
                                            : 1;
        // A sequence cut off by the end of the text is shortened to the bytes that are left;
        // without this the loop below would read past the end.
        length = std::min(length, text.size() - pos);
        char32_t cp = lead;
        if (length > 1) {
            // The mask drops the length bits of the lead byte. For the bytes C2 A0 the length is
            // 2, C2 & 1F gives 02, and shifting in the low six bits of A0, which are 20, gives A0,
            // the no-break space.
            cp = lead & (0x7F >> length);
            for (std::size_t i = 1; i < length; ++i) {
                cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
            }
        }
        pos += length;
        if (!py::is_space(cp)) keep = pos;
    }
    return std::string(text.substr(0, keep));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Gives an empty string for params that aren't an object and for a missing, null or blank note, so
// callers only have to test for emptiness.
std::string note_of(const Json& params) {
    if (!params.is_object()) return {};
    const auto it = params.find("note");
    if (it == params.end() || it->is_null()) return {};
    return py::strip(py::text_form(*it));
}

// The cell text of a port map entry, or the fallback when it is missing or empty.
std::string port_map_text(const Json& templ, const char* key, const std::string& port,
                          std::string_view fallback) {
    const auto map = templ.find(key);
    if (map == templ.end() || !map->is_object()) return std::string(fallback);
    const auto it = map->find(port);
    if (it == map->end() || it->is_null()) return std::string(fallback);
    const std::string text = py::strip(py::text_form(*it));
    return text.empty() ? std::string(fallback) : text;
}

std::vector<std::string> port_names(const Json& templ, const char* key) {
    std::vector<std::string> names;
    const auto it = templ.find(key);
    if (it == templ.end() || !it->is_array()) return names;
    for (const Json& entry : *it) {
        if (entry.is_string()) names.push_back(entry.get<std::string>());
    }
    return names;
}

void append_port_rows(std::vector<std::string>& lines, const Json& templ, bool inputs,
                      const std::string& block_name, const std::string& category,
                      std::string_view language) {
    const bool en = language == "en";
    lines.push_back(en ? "| Port | Alias | Type | Description |"
                       : "| Порт | Псевдоним | Тип | Описание |");
    lines.push_back("| --- | --- | --- | --- |");
    for (const std::string& port : port_names(templ, inputs ? "inputs" : "outputs")) {
        const std::string alias =
            port_map_text(templ, inputs ? "alias_inputs" : "alias_outputs", port, "—");
        const std::string type =
            port_map_text(templ, inputs ? "input_types" : "output_types", port, "Any");
        std::string shown = "`" + port + "`";
        std::string description = "—";
        // A blank output name would show as empty backticks and has nothing to describe, so the
        // row is marked as a spacer; its alias and type are still printed.
        if (!inputs && py::strip(port).empty()) {
            shown = "(spacer)";
        } else {
            const std::string text = describe_port(port, block_name, category, language);
            if (!text.empty()) description = text;
        }
        lines.push_back("| " + shown + " | " + alias + " | " + type + " | " + description + " |");
    }
}

std::string ports_section(const Json& templ, const std::string& block_name,
                          const std::string& category, std::string_view language) {
    const bool en = language == "en";
    std::vector<std::string> lines = {en ? "## Inputs" : "## Входы", ""};
    append_port_rows(lines, templ, true, block_name, category, language);
    lines.insert(lines.end(), {"", en ? "## Outputs" : "## Выходы", ""});
    append_port_rows(lines, templ, false, block_name, category, language);
    lines.push_back("");
    return join(lines, "\n");
}

// The note is left out because notes_text gives it a section of its own. Keep this list in step
// with describe_param, which returns no text for the same keys.
bool is_listed_param(const std::string& key) {
    if (!key.empty() && key.front() == '_') return false;
    return key != "note" && key != "gate_role" && key != "module_role";
}

std::optional<std::string> params_section(const Json& templ, const std::string& block_name,
                                          const std::string& category, std::string_view language) {
    const auto params = templ.find("params");
    if (params == templ.end() || !params->is_object() || params->empty()) return std::nullopt;
    if (params->size() == 1 && params->contains("note")) return std::nullopt;
    const bool en = language == "en";
    // Each row points at its value inside templ, which outlives the rows, so no JSON is copied.
    std::vector<std::pair<std::string, const Json*>> rows;
    for (const auto& [key, value] : params->items()) {
        if (is_listed_param(key)) rows.emplace_back(key, &value);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return py::lower(a.first) < py::lower(b.first);
    });
    std::vector<std::string> lines = {
        en ? "## Parameters" : "## Параметры", "",
        en ? "| Name | Default | Description |" : "| Имя | По умолчанию | Описание |",
        "| --- | --- | --- |"};
    for (const auto& [key, value] : rows) {
        std::string description = describe_param(key, block_name, category, language);
        if (description.empty()) description = "—";
        lines.push_back("| `" + key + "` | " + py::repr(*value) + " | " + description + " |");
    }
    lines.push_back("");
    return join(lines, "\n");
}

// Looks for the heading in both languages, whatever language was asked for. A deeper heading such
// as ### Inputs counts too, since it contains ## inputs once lowered.
bool covers_ports(const std::string& page) {
    const std::string lowered = py::lower(page);
    return lowered.find("## inputs") != std::string::npos ||
           lowered.find(py::lower("## Входы")) != std::string::npos;
}

std::string notes_text(const Json& templ, const Node* context_node) {
    // templ is const, so operator[] can't add a missing key; contains has to be checked before it.
    const std::string template_note =
        templ.contains("params") ? note_of(templ["params"]) : std::string();
    const std::string context_note = context_node ? note_of(context_node->params) : std::string();
    // The context note is added only when it differs. Template note A with context note B gives A,
    // a blank line and B; A with A gives A once; an empty context note leaves A.
    if (!context_note.empty() && context_note != template_note) {
        return template_note.empty() ? context_note : template_note + "\n\n" + context_note;
    }
    return context_note.empty() ? template_note : context_note;
}

HelpPage block_page(const std::string& category, const std::string& name,
                    const std::optional<std::string>& static_page, const Node* context_node,
                    std::string_view language) {
    const bool en = language == "en";
    const std::optional<Json> found = node_template_for_library_name(name);
    // An unknown block name gives an empty object, so the lookups below find nothing: the port
    // tables have headers only and the parameter section is left out.
    const Json templ = found && found->is_object() ? *found : Json::object();
    const auto type_it = templ.find("_block_type");
    const std::string block_type = normalize_block_type(
        type_it != templ.end() && !type_it->is_null() ? py::text_form(*type_it) : "logic");

    std::vector<std::string> parts;
    const auto add_tables = [&] {
        parts.push_back(ports_section(templ, name, category, language));
        if (auto section = params_section(templ, name, category, language)) {
            parts.push_back(std::move(*section));
        }
    };
    if (static_page) {
        parts.push_back(rstrip(*static_page));
        // When the page has its own inputs heading, both tables are left out, the parameter table
        // included.
        if (!covers_ports(*static_page)) add_tables();
    } else {
        // The pieces are joined with one line break, so a piece that ends in a line break of its
        // own leaves a blank line before the next.
        parts.push_back("# " + name + "\n");
        parts.push_back((en ? "Built-in block type: **" : "Тип блока: **") + block_type + "**.\n");
        add_tables();
    }
    if (const std::string note = notes_text(templ, context_node); !note.empty()) {
        parts.push_back((en ? "## Notes\n\n" : "## Заметки\n\n") + note + "\n");
    }
    if (block_type == BLOCK_TYPE_CUSTOM || category == HELP_CATEGORY_CUSTOM ||
        name == "Custom_Code") {
        if (auto reference = read_markdown_file(python_api_markdown_path(language))) {
            // The leading line break keeps a blank line above the rule; right under a line of
            // text, Markdown would read --- as a heading underline.
            parts.push_back("\n---\n" + rstrip(*reference));
        }
    }
    if (category == HELP_CATEGORY_CUSTOM) {
        const auto code = templ.find("code");
        const std::string text =
            code != templ.end() && !code->is_null() ? py::strip(py::text_form(*code)) : "";
        if (!text.empty()) {
            parts.push_back((en ? "## Example code\n\n" : "## Пример кода\n\n") +
                            std::string("```python\n") + text + "\n```\n");
        }
    }
    std::optional<std::string> title;
    if (static_page) title = markdown_first_heading(*static_page);
    return HelpPage{title ? *title : name, join(parts, "\n")};
}

HelpPage module_page(const std::string& name, const ModuleStore& store, std::string_view language) {
    const bool en = language == "en";
    std::vector<std::string> parts = {
        "# " + name + "\n", std::string(en ? "User module (`.morv`) on the canvas."
                                           : "Пользовательский модуль (`.morv`) на схеме.") +
                                "\n"};
    std::optional<Project> inner;
    try {
        // A module that can't be loaded still gets its heading and type line, just no notes.
        inner = store.load_module_project(name);
    } catch (const std::exception&) {
        inner.reset();
    }
    if (inner) {
        std::vector<std::string> notes;
        // Looping over the roles first fixes the order inputs, outputs, params, whatever the order
        // of the nodes.
        for (const std::string_view role :
             {MODULE_ROLE_INPUTS, MODULE_ROLE_OUTPUTS, MODULE_ROLE_PARAMS}) {
            for (const Node& node : inner->nodes) {
                if (module_role(node) != role) continue;
                const std::string note = note_of(node.params);
                if (!note.empty())
                    notes.push_back("## " + std::string(role) + "\n\n" + note + "\n");
            }
        }
        if (!notes.empty()) parts.push_back(join(notes, "\n"));
    }
    return HelpPage{name, join(parts, "\n")};
}

}  // namespace

std::optional<std::string> markdown_first_heading(std::string_view markdown) {
    std::size_t start = 0;
    // The bound includes size(), where substr still gives a valid empty last line; end + 1 then
    // passes size() and ends the loop. For a line a followed by a line # b, the lines start at 0
    // and 2, and b is returned.
    while (start <= markdown.size()) {
        std::size_t end = markdown.find('\n', start);
        if (end == std::string_view::npos) end = markdown.size();
        const std::string line = py::strip(markdown.substr(start, end - start));
        if (line.rfind("# ", 0) == 0) return py::strip(std::string_view(line).substr(2));
        start = end + 1;
    }
    return std::nullopt;
}

HelpPage build_help_page(std::string_view topic_id, std::string_view language,
                         const Node* context_node, const ModuleStore& store) {
    reload_custom_library_templates();
    std::string topic = py::strip(topic_id);
    if (topic.empty()) topic = std::string(APP_SHORTCUTS);
    std::optional<std::string> static_page;
    if (const auto path = topic_markdown_path(language, topic)) {
        static_page = read_markdown_file(*path);
    }
    // Module topics are handled before static_page is used, so a page file found for one has no
    // effect.
    if (const auto module = parse_module_topic(topic)) return module_page(*module, store, language);
    if (const auto block = parse_block_topic(topic)) {
        return block_page(block->first, block->second, static_page, context_node, language);
    }
    if (static_page) {
        const std::optional<std::string> title = markdown_first_heading(*static_page);
        return HelpPage{title ? *title : topic, *static_page};
    }
    const std::string not_found =
        language == "en" ? "No help page found." : "Страница справки не найдена.";
    return HelpPage{topic, "# " + topic + "\n\n" + not_found};
}

HelpPage build_help_page(std::string_view topic_id, std::string_view language,
                         const Node* context_node) {
    // The temporary store lives until the call returns, and the page holds its own strings, so
    // nothing refers to the store afterwards.
    return build_help_page(topic_id, language, context_node, FileModuleStore());
}

}  // namespace orvs
