/*
 * Turns loosely written text into the values a project works with: a known block type, a free
 * title, a port name or a label. The block type lookup goes from the exact value through the alias
 * table to a keyword search and ends at logic. The title functions build on each other:
 * resolve_block_title hands a taken name to next_copy_block_title, which counts up until a title
 * is free. Nothing here records the chosen title, so a caller that picks several must add each one
 * to its set.
 */
#include "models/types.hpp"

#include "models/block_type_aliases.hpp"
#include "models/pytext.hpp"

namespace orvs {
namespace {

TitleSet to_set(const std::vector<std::string>& titles) {
    return TitleSet(titles.begin(), titles.end());
}

// Gives "0" for a run of zeros and for empty text, so the result is never empty: "009" becomes "9"
// and "000" becomes "0".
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

// Trimming comes before the digit test, so " 3 " with the prefix "in_" becomes "in_3", while "
// speed 3 " is only trimmed.
std::string prefixed_port_name(std::string_view name, std::string_view prefix) {
    std::string trimmed = py::strip(name);
    if (py::is_ascii_digits(trimmed)) return std::string(prefix) + trimmed;
    return trimmed;
}

}  // namespace

std::string normalize_block_type(std::string_view value) {
    // A known type as it stands needs no trimming or lower-casing.
    if (is_known_block_type(value)) return std::string(value);
    const std::string t = py::lower(py::strip(value));
    if (is_known_block_type(t)) return t;
    for (const auto& [older, block_type] : block_type_aliases::LEGACY) {
        if (t == older) return std::string(block_type);
    }
    // A word matches anywhere in the lowered text and the first group in table order wins, so
    // reordering KEYWORDS can change the type of a name that holds words of two groups.
    for (const auto& group : block_type_aliases::KEYWORDS) {
        for (const auto word : group.words) {
            if (t.find(word) != std::string::npos) return std::string(group.block_type);
        }
    }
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
    for (const auto& [block_type, label] : block_type_aliases::LABELS) {
        if (value == block_type) return std::string(label);
    }
    return std::string(value);
}

std::string unique_name(std::string_view base, const TitleSet& existing) {
    std::string name(base);
    if (!existing.count(name)) return name;
    // Ends because the set is finite: with "a" and "a_1" taken the result is "a_2".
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
    // Only the part after the last underscore can be the number: "pump_2_009" gives the stem
    // "pump_2" and the number "10", while "pump_a" stays whole and starts at "pump_a_1".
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
    // A taken name that ends in a number goes on from it, so "pump_3" becomes "pump_4" if that is
    // free, not "pump_3_1" as unique_name would give.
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
