/*
 * Chooses the name of a connection kind for a node from two clues, its connection_type and its
 * title. Both are looked up in KINDS, whose order decides between title hints, and
 * connection_kind_name then weighs the two results.
 */
#include "blocks/connection_kind.hpp"

#include <array>
#include <string_view>

#include "blocks/params.hpp"
#include "models/pytext.hpp"

namespace orvs {
namespace {

bool holds(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

struct Kind {
    std::string_view name;
    bool (*title_hint)(std::string_view title);
    bool server = false;
    bool yields_to_server = false;
};

// Lets a title such as "my tcp server" match "tcp_server".
std::string spaces_as_underscores(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == ' ') c = '_';
    return out;
}

// In the order their title hints are tried.
constexpr std::array<Kind, 8> KINDS{{
    {"vorv_websocket_server",
     [](std::string_view t) { return holds(t, "vorv") && holds(t, "websocket"); }, true},
    {"websocket_server",
     [](std::string_view t) {
         return holds(t, "websocket_server") || (holds(t, "websocket") && holds(t, "server"));
     },
     true},
    {"tcp_server",
     [](std::string_view t) {
         return holds(spaces_as_underscores(t), "tcp_server") ||
                (holds(t, "tcp") && holds(t, "server"));
     },
     true},
    {"websocket", [](std::string_view t) { return holds(t, "websocket") || holds(t, "ws"); }, false,
     true},
    {"ssh", [](std::string_view t) { return holds(t, "ssh"); }},
    {"udp", [](std::string_view t) { return holds(t, "udp"); }, false, true},
    {"com", [](std::string_view t) { return holds(t, "com"); }},
    {"tcp", [](std::string_view t) { return holds(t, "tcp"); }, false, true},
}};

// The match is exact. The pointer leads into the constant table, so it stays valid and two results
// can be compared by address.
const Kind* kind_named(std::string_view name) {
    for (const Kind& kind : KINDS)
        if (kind.name == name) return &kind;
    return nullptr;
}

}  // namespace

std::string connection_kind_name(const Node& node) {
    const Kind* raw = kind_named(py::lower(py::strip(param_text(node, "connection_type"))));
    const std::string title = py::lower(node.title);
    const Kind* hint = nullptr;
    // Order matters: "vorv websocket" also satisfies the plain websocket hint, but the earlier
    // entry wins.
    for (const Kind& kind : KINDS) {
        if (kind.title_hint(title)) {
            hint = &kind;
            break;
        }
    }
    const Kind* chosen = raw;
    if (raw == nullptr) {
        // Type "tcp_server" with title "tcp link" stays "tcp_server", because tcp yields to
        // servers; with title "ssh box" it becomes "ssh", which does not yield.
        chosen = hint != nullptr ? hint : kind_named("tcp");
    } else if (hint != nullptr && hint != raw && !(raw->server && hint->yields_to_server)) {
        chosen = hint;
    }
    return std::string(chosen->name);
}

}  // namespace orvs
