/*
 * Decides which panel a block or gate belongs to and which panels a gate currently reaches. Panel
 * ids from params, commands and saved state pass through one normalisation, so that "2", "02" and
 * 2.7 compare equal as text. A gate's reach is its own panel plus the bindings kept in its runtime
 * state, which bind commands change. The remaining functions derive the listening port from a
 * panel id, pair in_ and out_ ports by suffix, and collect the blocks or suffixes of one panel
 * from a project.
 */
#include "blocks/orv_v_bridge.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "blocks/enable.hpp"
#include "blocks/params.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"

namespace orvs {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the index of the first character at or after i that is not a digit, or the text's size.
std::size_t digit_run(std::string_view s, std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
}

// The integer part (toward zero) of an ASCII decimal text as plain digits when it is at least 1;
// "" when it is below 1; nothing when the text is no finite decimal number. Works on the digits,
// so panel ids of any length stay exact.
std::optional<std::string> positive_integer_part(std::string_view text) {
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t whole_begin = i;
    i = digit_run(text, i);
    const std::string_view whole = text.substr(whole_begin, i - whole_begin);
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
        const std::size_t begin = ++i;
        i = digit_run(text, i);
        fraction = text.substr(begin, i - begin);
    }
    bool has_exponent = false;
    std::string_view exponent_digits;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        has_exponent = true;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        const std::size_t begin = i;
        i = digit_run(text, i);
        exponent_digits = text.substr(begin, i - begin);
        // An "e" must be followed by digits; "5e" and "5e+" are no numbers.
        if (exponent_digits.empty()) return std::nullopt;
    }
    // Rejects trailing characters and texts without digits, so "12px", "." and empty text give
    // nothing, while "5." and ".5" are accepted.
    if (i != text.size() || (whole.empty() && fraction.empty())) return std::nullopt;

    const std::string digits = std::string(whole) + std::string(fraction);
    const std::size_t first_significant = digits.find_first_not_of('0');
    const std::string significant =
        first_significant == std::string::npos ? std::string() : digits.substr(first_significant);
    const std::size_t exponent_first = exponent_digits.find_first_not_of('0');
    const std::string_view exponent_value = exponent_first == std::string_view::npos
                                                ? std::string_view()
                                                : exponent_digits.substr(exponent_first);
    // Saturated exponent; anything beyond a few hundred decides the same way.
    long long exponent = 0;
    if (exponent_value.size() > 9) {
        exponent = 1000000000LL;
    } else if (!exponent_value.empty()) {
        std::from_chars(exponent_value.data(), exponent_value.data() + exponent_value.size(),
                        exponent);
    }
    if (exponent_negative) exponent = -exponent;
    // point is where the decimal point falls counted from the first significant digit. For
    // "12.5e1" the digits are 125 and point is 2 + 1 - 0 = 3, giving "125". For "0.05e3" the
    // digits 005 leave "5" and point is 1 + 3 - 2 = 2, giving "50".
    const long long point = static_cast<long long>(whole.size()) + exponent -
                            static_cast<long long>(digits.size() - significant.size());

    // Finite as a double? Only the magnitude matters; from_chars settles the boundary cases.
    if (!significant.empty()) {
        // A point of 310 or more means at least 1e309, beyond the largest double of about 1.8e308.
        // At 309 the digits decide: 1e308 is finite and 2e308 is not.
        if (point > 309) return std::nullopt;
        if (point >= 308) {
            // std::from_chars does not accept a leading plus, so the sign is cut off; the
            // magnitude is enough here.
            const std::string_view unsigned_text =
                text.substr(text[0] == '+' || text[0] == '-' ? 1 : 0);
            double value = 0.0;
            const auto r = std::from_chars(unsigned_text.data(),
                                           unsigned_text.data() + unsigned_text.size(), value);
            if (r.ec == std::errc::result_out_of_range || !std::isfinite(value)) {
                return std::nullopt;
            }
        }
    }
    if (negative || significant.empty()) return std::string();
    if (has_exponent && exponent_value.size() > 6) return std::string();
    // With point at 0 or below the value is less than 1: "0.5" has significant digit 5 and point
    // 0.
    if (point <= 0) return std::string();
    const auto p = static_cast<std::size_t>(point);
    if (p <= significant.size()) return significant.substr(0, p);
    // The integer part reaches past the written digits, so zeros fill it up: "5e2" has point 3 and
    // becomes "5" plus two zeros.
    return significant + std::string(p - significant.size(), '0');
}

// The pointer refers into the node's params and holds only while they are unchanged. It is null
// for a missing key, whereas a stored null comes back as a pointer to a null value.
const Json* param(const Node& node, std::string_view key) {
    if (!node.params.is_object()) return nullptr;
    const auto it = node.params.find(key);
    return it == node.params.end() ? nullptr : &*it;
}

// The enable truth rule, except that null switches off.
bool command_flag(const Json& value) { return !value.is_null() && logic_enable_on(value); }

bool has_prefix(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Compares the connection type trimmed and in lower case; the gate test below trims but keeps the
// case.
bool is_orv_v_node(const Node& node) {
    const Json* v = param(node, "connection_type");
    return v && !v->is_null() && py::lower(py::strip(py::text_form(*v))) == ORV_V_CONNECTION_TYPE;
}

bool is_orv_v_gate_node(const Node& node) {
    const Json* v = param(node, "_builtin");
    return v && !v->is_null() && py::strip(py::text_form(*v)) == BUILTIN_ORV_V_GATE;
}

// Two different fallbacks apply. Null or text that is no number gives default_id, while a number
// below 1 gives DEFAULT_PANEL_ID whatever default_id is. Otherwise the integer part is the id:
// "007" becomes "7" and 3.9 becomes "3".
std::string normalize_panel_id(const Json& value, std::string_view default_id) {
    const std::string text = value.is_null() ? std::string() : py::text_form(value);
    const auto part = positive_integer_part(py::strip(text));
    if (!part) return std::string(default_id);
    return part->empty() ? std::string(DEFAULT_PANEL_ID) : *part;
}

std::string node_panel_id(const Node& node) {
    const Json* v = param(node, "panel_id");
    return normalize_panel_id(v ? *v : Json(std::string(DEFAULT_PANEL_ID)));
}

int orv_v_listen_port(const Json& panel_id, const Json& default_panel) {
    const std::string fallback = normalize_panel_id(default_panel);
    const std::string panel = normalize_panel_id(panel_id, fallback);
    // Longer ids take the highest port at once, because std::stoi throws on values that do not fit
    // an int.
    if (panel.size() > 6) return ORV_V_PORT_MAX;
    return std::min(ORV_V_PORT_BASE + std::stoi(panel), ORV_V_PORT_MAX);
}

// Accepts an object or text holding one as JSON. A missing or null panel_id, or text that does not
// parse, gives nothing.
std::optional<std::pair<std::string, bool>> parse_gate_panel_bind_command(const Json& value) {
    if (value.is_null()) return std::nullopt;
    Json parsed;
    const Json* command = &value;
    if (value.is_string()) {
        const std::string text = py::strip(value.get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        try {
            parsed = py::json_loads(text);
        } catch (const py::JsonError&) {
            return std::nullopt;
        }
        command = &parsed;
    }
    if (!command->is_object()) return std::nullopt;
    const auto panel = command->find("panel_id");
    if (panel == command->end() || panel->is_null()) return std::nullopt;
    const auto status = command->find("status");
    // A missing status means connect, but an explicit null means disconnect: {"panel_id": 2} gives
    // ("2", true), and adding "status": null gives ("2", false).
    const bool connect = status == command->end() ? true : command_flag(*status);
    return std::make_pair(normalize_panel_id(*panel), connect);
}

// Rebuilds the map with normalised keys and real booleans, which is why callers can use
// get<bool>() on its values. Stored keys "2" and "02" merge into "2", and the one visited later
// wins.
Json gate_runtime_panel_bindings(const Json& state) {
    Json bindings = Json::object();
    if (!state.is_object()) return bindings;
    const auto entry = state.find(ORV_V_GATE_PANEL_BINDINGS_KEY);
    if (entry == state.end() || !entry->is_object()) return bindings;
    for (const auto& [panel, flag] : entry->items()) {
        bindings[normalize_panel_id(Json(panel))] = py::truthy(flag);
    }
    return bindings;
}

std::set<std::string> gate_active_panel_ids(const Node& gate, const Json& state) {
    const std::string own = node_panel_id(gate);
    std::set<std::string> active{own};
    const Json bindings = gate_runtime_panel_bindings(state);
    for (const auto& [panel, flag] : bindings.items()) {
        // A binding cannot take away the gate's own panel, even if the stored state says false for
        // it.
        if (panel == own) continue;
        if (flag.get<bool>()) {
            active.insert(panel);
        } else {
            active.erase(panel);
        }
    }
    return active;
}

bool gate_routes_to_panel(const Node& gate, const Json& panel_id, const Json& state) {
    return gate_active_panel_ids(gate, state).count(normalize_panel_id(panel_id)) > 0;
}

// Returns true only when the state was rewritten. A refused command leaves the state as it was: an
// unusable value, a disconnect of the gate's own panel, or a repeat of the stored flag.
bool apply_gate_panel_bind_command(const Node& gate, Json& state, const Json& value) {
    const auto command = parse_gate_panel_bind_command(value);
    if (!command || !state.is_object()) return false;
    const auto& [panel, connect] = *command;
    if (!connect && panel == node_panel_id(gate)) return false;
    Json bindings = gate_runtime_panel_bindings(state);
    const auto it = bindings.find(panel);
    // A panel without an entry counts as a change even for a disconnect, which then stores false.
    if (it != bindings.end() && it->get<bool>() == connect) return false;
    bindings[panel] = connect;
    state[std::string(ORV_V_GATE_PANEL_BINDINGS_KEY)] = std::move(bindings);
    return true;
}

// Gives the part shared by the two directions, with leading zeros removed from numbers: "in_007"
// and "out_7" both give "7", "out_000" gives "0" and "in_abc" gives "abc". A bare "in_" or another
// prefix gives nothing.
std::optional<std::string> io_port_suffix(std::string_view port) {
    std::string_view rest;
    if (has_prefix(port, "in_")) {
        rest = port.substr(3);
    } else if (has_prefix(port, "out_")) {
        rest = port.substr(4);
    } else {
        return std::nullopt;
    }
    if (rest.empty()) return std::nullopt;
    if (py::is_ascii_digits(rest)) {
        const std::size_t first = rest.find_first_not_of('0');
        return first == std::string_view::npos ? std::string("0") : std::string(rest.substr(first));
    }
    return std::string(rest);
}

std::string virtual_in_port(std::string_view suffix) { return "in_" + std::string(suffix); }

std::string virtual_out_port(std::string_view suffix) { return "out_" + std::string(suffix); }

// The pointers refer into project.nodes, so they must not outlive the project or a change to that
// list. The same holds for the gate version below.
std::vector<const Node*> orv_v_nodes_for_panel(const Project& project, const Json& panel_id) {
    const std::string panel = normalize_panel_id(panel_id);
    std::vector<const Node*> out;
    for (const auto& node : project.nodes) {
        if (is_orv_v_node(node) && node_panel_id(node) == panel) out.push_back(&node);
    }
    return out;
}

// Matches the configured panel only; runtime bindings are not considered, unlike in
// collect_gate_link_suffixes_for_panel.
std::vector<const Node*> orv_v_gate_nodes_for_panel(const Project& project, const Json& panel_id) {
    const std::string panel = normalize_panel_id(panel_id);
    std::vector<const Node*> out;
    for (const auto& node : project.nodes) {
        if (is_orv_v_gate_node(node) && node_panel_id(node) == panel) out.push_back(&node);
    }
    return out;
}

// Takes each gate that currently reaches the panel, by its own id or a runtime binding, and
// gathers its ports' suffixes. The set merges directions, so in_3 and out_3 yield one "3".
std::set<std::string> collect_gate_link_suffixes_for_panel(const Project& project,
                                                           const Json& panel_id,
                                                           const Json& states) {
    const std::string panel = normalize_panel_id(panel_id);
    const Json none;
    std::set<std::string> suffixes;
    for (const auto& node : project.nodes) {
        if (!is_orv_v_gate_node(node)) continue;
        // A gate without an entry in states gets a null state, which leaves it with its own panel
        // alone.
        const Json* state = &none;
        if (states.is_object()) {
            const auto it = states.find(node.id);
            if (it != states.end()) state = &*it;
        }
        if (!gate_routes_to_panel(node, Json(panel), *state)) continue;
        for (const auto* ports : {&node.inputs, &node.outputs}) {
            for (const auto& port : *ports) {
                // The port named for bind commands is not part of the panel's links, so it adds no
                // suffix.
                if (port == GATE_PANEL_BIND_PORT) continue;
                if (auto suffix = io_port_suffix(port)) suffixes.insert(std::move(*suffix));
            }
        }
    }
    return suffixes;
}

}  // namespace orvs
