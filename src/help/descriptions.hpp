#pragma once

// One-line descriptions of ports and parameters for the generated tables of block help pages:
// fixed tables (Russian text first, English second), block rules and generated fallbacks.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvs {

struct DescriptionPair {
    std::string_view ru;
    std::string_view en;
};

// Name to pair, in table order; names match exactly.
using DescriptionTable = std::vector<std::pair<std::string_view, DescriptionPair>>;
// Block name to its table, in table order.
using BlockDescriptionTable = std::vector<std::pair<std::string_view, DescriptionTable>>;

extern const DescriptionTable COMMON_PORT_DESCRIPTIONS;
extern const BlockDescriptionTable INCLUDE_PORT_DESCRIPTIONS;
extern const DescriptionTable COMMON_PARAM_DESCRIPTIONS;
extern const BlockDescriptionTable INCLUDE_PARAM_DESCRIPTIONS;

// The LinkID number of "in_"/"out_" ports: the digits after the prefix, or after the prefix and
// one underscore, as written (leading zeros kept); empty when there is none.
std::string link_id_number(std::string_view port, std::string_view prefix);

// The category is "network", "include" or "custom"; an empty text when nothing describes it.
std::string describe_port(std::string_view port, std::string_view block_name,
                          std::string_view category, std::string_view language);
std::string describe_param(std::string_view key, std::string_view block_name,
                           std::string_view category, std::string_view language);

}  // namespace orvs
