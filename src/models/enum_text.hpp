#pragma once

// Enumerations that convert to and from a fixed text value keep one table of (member, text)
// pairs; these two walk it.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace orvs {

template <typename Enum, std::size_t N>
using EnumTextTable = std::array<std::pair<Enum, std::string_view>, N>;

// The member's text, empty for a member the table does not hold.
template <typename Enum, std::size_t N>
constexpr std::string_view enum_text(const EnumTextTable<Enum, N>& table, Enum member) {
    for (const auto& [candidate, text] : table) {
        if (candidate == member) return text;
    }
    return {};
}

// The member whose text equals `text` exactly, nothing for any other text.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> enum_from_text(const EnumTextTable<Enum, N>& table,
                                             std::string_view text) {
    for (const auto& [member, candidate] : table) {
        if (candidate == text) return member;
    }
    return std::nullopt;
}

}  // namespace orvs
