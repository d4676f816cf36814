#include "models/types.hpp"

#include "models/pytext.hpp"

namespace orvs {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (const auto part : parts) {
        if (text.find(part) != std::string_view::npos) return true;
    }
    return false;
}

TitleSet to_set(const std::vector<std::string>& titles) {
    return TitleSet(titles.begin(), titles.end());
}

std::string strip_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return std::string(digits.substr(first));
}

// A stored alias that is not text counts as none.
std::string alias_text(const Json& alias) {
    if (!alias.is_string()) return {};
    return py::strip(alias.get_ref<const std::string&>());
}

std::string prefixed_port_name(std::string_view name, std::string_view prefix) {
    std::string trimmed = py::strip(name);
    if (py::is_ascii_digits(trimmed)) return std::string(prefix) + trimmed;
    return trimmed;
}

}  // namespace

std::string normalize_block_type(std::string_view value) {
    const std::string t = py::lower(py::strip(value));
    for (const auto known : BLOCK_TYPE_ORDER) {
        if (t == known) return t;
    }
    if (t == "логики") return std::string(BLOCK_TYPE_LOGIC);
    if (t == "подключения" || t == "network") return std::string(BLOCK_TYPE_CONNECTION);
    if (t == "инициализации") return std::string(BLOCK_TYPE_INIT);
    if (t == "кастомный") return std::string(BLOCK_TYPE_CUSTOM);
    if (t == "модуль") return std::string(BLOCK_TYPE_MODULE);
    if (contains_any(t, {"tcp", "udp", "websocket", "ssh", "network", "com"})) {
        return std::string(BLOCK_TYPE_CONNECTION);
    }
    if (contains_any(t, {"init", "start", "initialize", "иниц"})) {
        return std::string(BLOCK_TYPE_INIT);
    }
    if (contains_any(t, {"custom", "code", "кастом"})) return std::string(BLOCK_TYPE_CUSTOM);
    return std::string(BLOCK_TYPE_LOGIC);
}

std::string infer_block_type_from_name(std::string_view name) { return normalize_block_type(name); }

bool is_known_block_type(std::string_view value) {
    for (const auto known : BLOCK_TYPE_ORDER) {
        if (value == known) return true;
    }
    return false;
}

std::string block_type_label(std::string_view value) {
    if (value == BLOCK_TYPE_LOGIC) return "Логики";
    if (value == BLOCK_TYPE_CONNECTION) return "Подключения";
    if (value == BLOCK_TYPE_INIT) return "Инициализации";
    if (value == BLOCK_TYPE_CUSTOM) return "Кастомный";
    if (value == BLOCK_TYPE_MODULE) return "Модуль";
    return std::string(value);
}

std::string unique_name(std::string_view base, const TitleSet& existing) {
    std::string name(base);
    if (!existing.count(name)) return name;
    for (std::size_t n = 1;; ++n) {
        std::string candidate = name + "_" + std::to_string(n);
        if (!existing.count(candidate)) return candidate;
    }
}

std::string unique_name(std::string_view base, const std::vector<std::string>& existing) {
    return unique_name(base, to_set(existing));
}

std::string next_copy_block_title(std::string_view source, const TitleSet& existing) {
    std::string name = py::strip(source);
    if (name.empty()) name = "block";
    std::string stem = name;
    // Digit runs are kept as text, so a suffix of any length continues without overflow.
    std::string number = "1";
    const std::size_t underscore = name.rfind('_');
    if (underscore != std::string::npos) {
        const std::string_view tail = std::string_view(name).substr(underscore + 1);
        if (py::is_ascii_digits(tail)) {
            stem = name.substr(0, underscore);
            number = py::decimal_increment(strip_leading_zeros(tail));
        }
    }
    for (;; number = py::decimal_increment(number)) {
        std::string candidate = stem + "_" + number;
        if (candidate != name && !existing.count(candidate)) return candidate;
    }
}

std::string next_copy_block_title(std::string_view source,
                                  const std::vector<std::string>& existing) {
    return next_copy_block_title(source, to_set(existing));
}

std::string resolve_block_title(std::string_view base, const TitleSet& existing) {
    std::string name = py::strip(base);
    if (name.empty()) name = "block";
    if (!existing.count(name)) return name;
    return next_copy_block_title(name, existing);
}

std::string resolve_block_title(std::string_view base, const std::vector<std::string>& existing) {
    return resolve_block_title(base, to_set(existing));
}

std::string normalize_input_port_name(std::string_view name) {
    return prefixed_port_name(name, "in_");
}

std::string normalize_output_port_name(std::string_view name) {
    return prefixed_port_name(name, "out_");
}

std::string default_port_alias(std::string_view port) { return std::string(port); }

std::string effective_alias(std::string_view port, const Json& alias) {
    std::string text = alias_text(alias);
    if (!text.empty()) return text;
    return std::string(port);
}

std::string port_display_label(std::string_view port, const Json& alias) {
    std::string text = alias_text(alias);
    if (!text.empty()) return text;
    return py::strip(port);
}

}  // namespace orvs
