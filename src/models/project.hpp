#pragma once

// The three plain records every subsystem passes around, with their JSON form.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/file_limits.hpp"
#include "models/language.hpp"
#include "models/pytext.hpp"

namespace orvs {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view PROJECT_VERSION = "1.0";
inline constexpr std::string_view DEFAULT_PROJECT_NAME = "Безымянный";
// What a project made on an English interface is called; files keep the name they were saved with.
inline constexpr std::string_view DEFAULT_PROJECT_NAME_EN = "Untitled";
inline constexpr std::string_view DEFAULT_NODE_TITLE = "Block";
inline constexpr std::string_view DEFAULT_SHEET_NAME = "List_1";
// Deepest nesting of containers accepted in one field (params, meta, a port map), the field's own
// object counting as one level.
inline constexpr std::size_t MAX_FIELD_DEPTH = limits::FIELD_MAX_DEPTH;

// A project, node or link that cannot be read; the message names the key. what() is the English
// text.
class ModelError : public std::runtime_error {
public:
    ModelError(const std::string& en, std::string ru)
        : std::runtime_error(en), ru_(std::move(ru)) {}

    std::string message(Language language) const {
        return language == Language::EN ? std::string(what()) : ru_;
    }

private:
    std::string ru_;
};

// A record read with members stored as null taken as their defaults (a text, `params`, `meta`).
struct ReadWarning {
    std::string record;             // "project", "node" or "link"
    std::string id;                 // of the node or link; empty for the project
    std::vector<std::string> keys;  // in the record's field order

    std::string message(Language language) const;
    bool operator==(const ReadWarning&) const = default;
};

// The project's own warning first, then the nodes' and the links', each in list order.
using ReadWarnings = std::vector<ReadWarning>;

struct Node {
    std::string id;
    std::string block_type = "logic";
    std::string title = std::string(DEFAULT_NODE_TITLE);
    double x = 0.0;
    double y = 0.0;
    Json params = Json::object();
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    Json alias_inputs = Json::object();
    Json alias_outputs = Json::object();
    Json log_inputs = Json::object();
    Json log_outputs = Json::object();
    Json input_types = Json::object();
    Json output_types = Json::object();
    std::vector<std::string> store_in_db;
    std::string code;
    bool locked = false;
    bool commented = false;
    std::optional<std::string> library_source_id;
    std::string sheet_name = std::string(DEFAULT_SHEET_NAME);

    Json to_dict() const;
    // Reads a node object; the result has already passed migrate_legacy_node.
    static Node from_dict(const Json& d, ReadWarnings* warnings = nullptr);
    static Node from_dict(Json&& d, ReadWarnings* warnings = nullptr);

    // Value comparison; params and the port maps compare as Python dicts do.
    bool operator==(const Node& other) const;
};

struct Link {
    std::string id;
    std::string source_node_id;
    std::string target_node_id;
    std::string source_port;
    std::string target_port;
    bool commented = false;

    Json to_dict() const;
    static Link from_dict(const Json& d, ReadWarnings* warnings = nullptr);
    bool operator==(const Link& other) const = default;
};

struct Project {
    std::string version = std::string(PROJECT_VERSION);
    std::string name = std::string(DEFAULT_PROJECT_NAME);
    std::vector<Node> nodes;
    std::vector<Link> links;
    Json meta = Json::object();

    Json to_dict() const;
    // Members stored as null where a default stands in are added to `warnings` when given.
    static Project from_dict(const Json& d, ReadWarnings* warnings = nullptr);
    // Same reading rules; moves params and meta out of d instead of copying them.
    static Project from_dict(Json&& d, ReadWarnings* warnings = nullptr);

    bool operator==(const Project& other) const;

    // The node with this id, or nullptr.
    const Node* find_node(std::string_view node_id) const;
};

// The log-flag rule for one stored value of log_inputs / log_outputs.
bool coerce_port_log_flag(const Json& value);

// The node with older parameter names replaced by their current ones; an unchanged node is
// returned as it is. The second renames them in the node itself.
Node migrate_legacy_node(const Node& node);
void migrate_legacy_node_in_place(Node& node);

// Parses project JSON text (py::json_loads) and reads it with Project::from_dict; any failure is
// a ModelError.
Project project_from_json_text(std::string_view text, ReadWarnings* warnings = nullptr);

// Project::to_dict written as json.dumps(indent=2, ensure_ascii=False) writes it.
std::string project_to_json_text(const Project& project);

// Something a writer refuses because the readers would refuse the file; the message names the
// block (or the project's meta) and the key. The text is Russian, as the save paths' others.
class WriteLimitError : public BilingualError {
public:
    using BilingualError::BilingualError;
};

// Names and values of the project's to_dict form as the JSON reader counts them.
std::size_t project_json_value_count(const Project& project);

// Fails with WriteLimitError when the project holds what the readers refuse: a number that is
// not finite, a field nested deeper than limits::FIELD_MAX_DEPTH, more records, or more JSON
// names and values, than the limits.
void check_project_writable(const Project& project);
// The same for a library entry's template (the fields a node takes from it).
void check_template_writable(const Json& templ, std::string_view entry_name);
// Fails with WriteLimitError when a file or archive member of `size` bytes exceeds `max_bytes`.
void check_written_size(std::uint64_t size, std::string_view what,
                        std::uint64_t max_bytes = limits::MEMBER_MAX_BYTES);

}  // namespace orvs
