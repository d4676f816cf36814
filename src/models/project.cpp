/*
 * Turns JSON into projects, nodes and links and back, from a parsed document or straight from
 * text. The table NODE_FIELDS drives how nodes are read, compared, counted and written, which
 * keeps those paths in step. The text reader streams the node and link arrays through the same
 * record readers as the document path, hands the remaining members to Project::from_dict and puts
 * the streamed lists in afterwards. Refused input surfaces as ModelError in English and Russian,
 * while tolerated nulls are gathered as ReadWarnings. Legacy parameter names are rewritten as a
 * node is finished, after its members are read.
 */
#include "models/project.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/types.hpp"

namespace orvs {
namespace {

// With Move the readers get a mutable reference and may empty the document as they go; without it
// the document is const and values are copied. Source<Move> is a conditional type, so Move cannot
// be deduced and callers spell it out, as in read_map<Move>(v, where, k).
template <bool Move>
using Source = std::conditional_t<Move, Json&, const Json&>;

// Takes a whole value out of the document. The moving form leaves null in its place, so checks on
// the value have to come before this call.
template <bool Move>
Json take(Source<Move> v) {
    if constexpr (Move) {
        return std::move(v);
    } else {
        return v;
    }
}

// `where` is "project", "node" or "link"; the Russian text names the record in Russian.
[[noreturn]] void fail(std::string_view where, const std::string& en, const std::string& ru) {
    // A record name other than "node" or "link" gets the Russian word for a project, so a new kind
    // of record needs its own case here.
    const std::string_view where_ru = where == "node"   ? "блок"
                                      : where == "link" ? "связь"
                                                        : "проект";
    throw ModelError(std::string(where) + ": " + en, std::string(where_ru) + ": " + ru);
}

// A kind of value as the messages name it.
struct Kind {
    std::string_view en;  // after "must be"
    std::string_view ru;  // after "должно быть"
};

constexpr Kind TEXT{"text", "текстом"};
constexpr Kind NUMBER{"a number", "числом"};
constexpr Kind OBJECT{"an object", "объектом"};
constexpr Kind TEXT_LIST{"a list of texts", "списком текстов"};
constexpr Kind NODE_LIST{"a list of node objects", "списком объектов блоков"};
constexpr Kind LINK_LIST{"a list of link objects", "списком объектов связей"};

std::string quoted_ru(std::string_view key) { return "«" + std::string(key) + "»"; }

// With key "x" and kind NUMBER on a node, the English text reads "node: key 'x' must be a number".
[[noreturn]] void fail_kind(std::string_view where, std::string_view key, const Kind& kind) {
    fail(where, "key '" + std::string(key) + "' must be " + std::string(kind.en),
         "значение ключа " + quoted_ru(key) + " должно быть " + std::string(kind.ru));
}

[[noreturn]] void fail_missing(std::string_view where, std::string_view key) {
    fail(where, "missing key '" + std::string(key) + "'", "нет ключа " + quoted_ru(key));
}

[[noreturn]] void fail_not_object(std::string_view where) {
    fail(where, "expected a JSON object", "ожидался объект JSON");
}

// Nothing is converted: a number or a null under a text key is refused, not turned into its text
// form.
std::string read_text(const Json& v, std::string_view where, std::string_view key) {
    if (!v.is_string()) fail_kind(where, key, TEXT);
    return v.get<std::string>();
}

// The same, moving the text out of a document that is being consumed.
std::string read_text(Json& v, std::string_view where, std::string_view key) {
    if (!v.is_string()) fail_kind(where, key, TEXT);
    // Overload resolution lands here whenever the caller holds a non-const Json, as the Move =
    // true readers do. The string left in the document is moved-from, so a member can be read this
    // way once.
    return std::move(v.get_ref<std::string&>());
}

// J is deduced as Json or const Json, and the loop's items take over its constness, which selects
// the moving or the copying read_text. A wrong item is reported under the key of the list, as
// "must be text", without its position.
template <typename J>
std::vector<std::string> read_text_list(J& v, std::string_view where, std::string_view key) {
    if (!v.is_array()) fail_kind(where, key, TEXT_LIST);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (auto& item : v) out.push_back(read_text(item, where, key));
    return out;
}

// Depth is counted from the value itself, not from the document root: {"a": [1]} has depth 2. A
// value exactly at MAX_FIELD_DEPTH passes.
void check_depth(const Json& v, std::string_view where, std::string_view key) {
    if (py::json_depth(v) > MAX_FIELD_DEPTH) {
        fail(where, "key '" + std::string(key) + "' is nested too deeply",
             "значение ключа " + quoted_ru(key) + " вложено слишком глубоко");
    }
}

template <bool Move>
Json read_map(Source<Move> v, std::string_view where, std::string_view key) {
    if (!v.is_object()) fail_kind(where, key, OBJECT);
    // Both checks precede take, because with Move there is nothing left in v to check afterwards.
    check_depth(v, where, key);
    return take<Move>(v);
}

// Integers are accepted and widened, so 3 becomes 3.0. A boolean is not a number to the JSON
// library and is refused, as is a text such as "3".
double read_coordinate(const Json& v, std::string_view where, std::string_view key) {
    if (!v.is_number()) fail_kind(where, key, NUMBER);
    return v.get<double>();
}

Json read_log_flags(const Json& v, std::string_view where, std::string_view key) {
    if (!v.is_object()) fail_kind(where, key, OBJECT);
    check_depth(v, where, key);
    Json out(Json::value_t::object);
    // The object type is the library's ordered map, which derives from this vector. Its own
    // emplace searches the existing keys on each insertion; going through the base appends without
    // a search, which is right only while the keys are known to be distinct.
    auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        out.get_ref<Json::object_t&>());
    items.reserve(v.size());
    // Keys of a JSON object are already distinct.
    for (const auto& [port, flag] : v.items()) items.emplace_back(port, coerce_port_log_flag(flag));
    return out;
}

// Builds an object of known size in place; growing an ordered_json object member by member
// copies all earlier members on each reallocation.
class ObjectBuilder {
public:
    // The size is a reservation, not a limit, but callers pass the exact number of members they
    // will add.
    explicit ObjectBuilder(std::size_t size)
        : object_(Json::value_t::object),
          items_(static_cast<Items&>(object_.get_ref<Json::object_t&>())) {
        // The keys are const, so moving a member could throw, and a growing vector then falls back
        // to copying. Reserving first avoids this.
        items_.reserve(size);
    }
    template <typename V>
    void add(std::string_view key, V&& value) {
        // Appends without looking for an equal key, so the caller must pass distinct names. The
        // order of the calls is the order in the resulting object.
        items_.emplace_back(std::string(key), std::forward<V>(value));
    }
    // Call this last: the storage items_ refers to now belongs to the returned object, and a later
    // add would write into that one.
    Json take() { return std::move(object_); }

private:
    using Items = std::vector<std::pair<const std::string, Json>>;
    // Has to stay declared before items_, which is bound to its contents; members are initialised
    // in the order of declaration.
    Json object_;
    Items& items_;
};

Json text_list_json(const std::vector<std::string>& items) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(items.size());
    for (const auto& item : items) arr.emplace_back(item);
    return out;
}

// A quick test that spares ordinary nodes the copy made by migrate_legacy_node. The search in the
// code is for the bare name, wider than the quoted forms the migration rewrites, so a true result
// may lead to a migration that changes nothing. The two names must match the old names in
// migrate_legacy_node_in_place.
bool needs_migration(const Node& n) {
    for (const char* old_key : {"time_hold(ms)", "time_out_pulse(ms)"}) {
        if ((n.params.is_object() && n.params.contains(old_key)) ||
            n.code.find(old_key) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// How one node member is read, written and compared.
enum class FieldKind {
    // A new kind needs a case in the switches of apply_node_member, node_field_equal,
    // Node::to_dict and ProjectWriter::node, and also in project_json_value_count if its value can
    // hold more than one JSON value.
    Text,
    BlockType,
    Coordinate,
    Map,
    LogFlags,
    TextList,
    Flag,
    LibrarySource,
    Sheet
};

// Ties a member name to its place in Node. The pointer that fits the kind must be set, since the
// switches on kind use it without a null test; the others stay null. LibrarySource sets none,
// because its code names library_source_id directly.
struct NodeField {
    std::string_view name;
    FieldKind kind;
    std::string Node::*text = nullptr;
    double Node::*number = nullptr;
    Json Node::*json = nullptr;
    std::vector<std::string> Node::*list = nullptr;
    bool Node::*flag = nullptr;
    // A stored null reads as the default (with a warning) instead of failing.
    bool null_is_default = false;
};

// The node's members in the order to_dict writes them.
constexpr std::array<NodeField, 20> NODE_FIELDS{{
    {.name = "id", .kind = FieldKind::Text, .text = &Node::id},
    {.name = "block_type",
     .kind = FieldKind::BlockType,
     .text = &Node::block_type,
     .null_is_default = true},
    {.name = "title", .kind = FieldKind::Text, .text = &Node::title, .null_is_default = true},
    {.name = "x", .kind = FieldKind::Coordinate, .number = &Node::x},
    {.name = "y", .kind = FieldKind::Coordinate, .number = &Node::y},
    {.name = "params", .kind = FieldKind::Map, .json = &Node::params, .null_is_default = true},
    {.name = "inputs", .kind = FieldKind::TextList, .list = &Node::inputs},
    {.name = "outputs", .kind = FieldKind::TextList, .list = &Node::outputs},
    {.name = "alias_inputs", .kind = FieldKind::Map, .json = &Node::alias_inputs},
    {.name = "alias_outputs", .kind = FieldKind::Map, .json = &Node::alias_outputs},
    {.name = "log_inputs", .kind = FieldKind::LogFlags, .json = &Node::log_inputs},
    {.name = "log_outputs", .kind = FieldKind::LogFlags, .json = &Node::log_outputs},
    {.name = "input_types", .kind = FieldKind::Map, .json = &Node::input_types},
    {.name = "output_types", .kind = FieldKind::Map, .json = &Node::output_types},
    {.name = "store_in_db", .kind = FieldKind::TextList, .list = &Node::store_in_db},
    {.name = "code", .kind = FieldKind::Text, .text = &Node::code, .null_is_default = true},
    {.name = "locked", .kind = FieldKind::Flag, .flag = &Node::locked},
    {.name = "commented", .kind = FieldKind::Flag, .flag = &Node::commented},
    {.name = "library_source_id", .kind = FieldKind::LibrarySource},
    {.name = "sheet_name",
     .kind = FieldKind::Sheet,
     .text = &Node::sheet_name,
     .null_is_default = true},
}};

// One past the last index, so it can never be mistaken for a field.
constexpr std::size_t NO_FIELD = NODE_FIELDS.size();
// apply_node_member shifts a 32-bit one by the field index, and a shift by 32 or more would be
// undefined.
static_assert(NODE_FIELDS.size() <= 32, "null members are noted in 32 bits");

// The index of a member name in NODE_FIELDS, NO_FIELD for any other key. The field at `first`
// is looked at first: a written file has the members in the order of NODE_FIELDS.
std::size_t node_field_index(std::string_view k, std::size_t first = 0) {
    // After "id" at index 0 the caller passes 1, and "block_type" matches at once. After the last
    // field the hint equals the size of the table, hence the bounds test. A wrong hint costs only
    // the full search below.
    if (first < NODE_FIELDS.size() && NODE_FIELDS[first].name == k) return first;
    for (std::size_t i = 0; i < NODE_FIELDS.size(); ++i) {
        if (NODE_FIELDS[i].name == k) return i;
    }
    return NO_FIELD;
}

// Sets the field of one node member; keys of one object are distinct, so the order of the
// members does not matter. A null where the default stands in leaves the default and sets the
// member's bit in `nulls`.
template <bool Move>
void apply_node_member(Node& n, std::size_t index, Source<Move> v, bool& has_id,
                       std::uint32_t& nulls) {
    constexpr std::string_view where = "node";
    const NodeField& field = NODE_FIELDS[index];
    const std::string_view k = field.name;
    // A null in the other fields goes on to the switch and leaves no warning: for x it fails, for
    // library_source_id it means no source, and for locked it is judged by truthy.
    if (field.null_is_default && v.is_null()) {
        // title has index 2, so a null title adds 4 to the mask. node_warning turns the bits back
        // into names.
        nulls |= std::uint32_t{1} << index;
        return;
    }
    switch (field.kind) {
        case FieldKind::Text:
            n.*field.text = read_text(v, where, k);
            // Several fields share the Text kind, so the member pointer tells which one is the id.
            // The flag records that the key was there, not that its text is non-empty.
            if (field.text == &Node::id) has_id = true;
            break;
        case FieldKind::BlockType:
            n.*field.text = normalize_block_type(read_text(v, where, k));
            break;
        case FieldKind::Coordinate:
            n.*field.number = read_coordinate(v, where, k);
            break;
        case FieldKind::Map:
            n.*field.json = read_map<Move>(v, where, k);
            break;
        case FieldKind::LogFlags:
            n.*field.json = read_log_flags(v, where, k);
            break;
        case FieldKind::TextList:
            n.*field.list = read_text_list(v, where, k);
            break;
        case FieldKind::Flag:
            // Takes a JSON value of whatever type by its truthiness, so a flag stored as a number
            // does not fail the way a wrong type does elsewhere.
            n.*field.flag = py::truthy(v);
            break;
        case FieldKind::LibrarySource:
            if (v.is_null()) {
                n.library_source_id.reset();
            } else {
                std::string text = read_text(v, where, k);
                // An empty text and a null both end as an unset id, so a node stored with "" is
                // written back with null.
                if (text.empty()) {
                    n.library_source_id.reset();
                } else {
                    n.library_source_id = std::move(text);
                }
            }
            break;
        case FieldKind::Sheet:
            // Empty is the first sheet; a number is taken in its text form.
            if (v.is_string() && v.template get_ref<const std::string&>().empty()) {
                n.*field.text = std::string(DEFAULT_SHEET_NAME);
            } else if (v.is_string() || v.is_number()) {
                // The number 7 becomes the sheet name "7". Surrounding blanks are removed from
                // texts.
                n.*field.text = py::strip(py::text_form(v));
            } else {
                // Booleans, lists and objects arrive here. A null does not, since this field has
                // null_is_default set and has already returned.
                fail_kind(where, k, TEXT);
            }
            break;
    }
}

// Compares one field by its kind. Coordinates are compared exactly, without a tolerance, and the
// JSON fields go through py::equal, not the library's own operator.
bool node_field_equal(const Node& a, const Node& b, const NodeField& field) {
    switch (field.kind) {
        case FieldKind::Text:
        case FieldKind::BlockType:
        case FieldKind::Sheet:
            return a.*field.text == b.*field.text;
        case FieldKind::Coordinate:
            return a.*field.number == b.*field.number;
        case FieldKind::Map:
        case FieldKind::LogFlags:
            return py::equal(a.*field.json, b.*field.json);
        case FieldKind::TextList:
            return a.*field.list == b.*field.list;
        case FieldKind::Flag:
            return a.*field.flag == b.*field.flag;
        case FieldKind::LibrarySource:
            return a.library_source_id == b.library_source_id;
    }
    return false;
}

// The warning of a node whose members of the bits in `nulls` were stored as null.
ReadWarning node_warning(const std::string& id, std::uint32_t nulls) {
    ReadWarning w{.record = "node", .id = id, .keys = {}};
    for (std::size_t i = 0; i < NODE_FIELDS.size(); ++i) {
        // Names come out in table order, whatever the order in the document: a mask of 6 has bits
        // 1 and 2 set and gives "block_type", then "title".
        if (nulls & (std::uint32_t{1} << i)) w.keys.emplace_back(NODE_FIELDS[i].name);
    }
    return w;
}

// The closing step shared by read_node and stream_nodes. The id can be missed only now, when the
// whole object has been seen, and the warning is made while n still holds its id, before n is
// moved out.
Node finished_node(Node&& n, bool has_id, std::uint32_t nulls, ReadWarnings* warnings) {
    if (!has_id) fail_missing("node", "id");
    if (warnings && nulls) warnings->push_back(node_warning(n.id, nulls));
    if (needs_migration(n)) return migrate_legacy_node(n);
    return std::move(n);
}

template <bool Move>
Node read_node(Source<Move> d, ReadWarnings* warnings) {
    if (!d.is_object()) fail_not_object("node");
    Node n;
    bool has_id = false;
    std::uint32_t nulls = 0;
    for (auto it = d.begin(); it != d.end(); ++it) {
        const std::size_t field = node_field_index(it.key());
        // Unknown keys are skipped without a message, and a field whose key is absent keeps the
        // default Node gives it.
        if (field != NO_FIELD) apply_node_member<Move>(n, field, it.value(), has_id, nulls);
    }
    return finished_node(std::move(n), has_id, nulls, warnings);
}

// A port of a link: a stored null is the empty port and is noted.
template <bool Move>
void read_link_port(std::string& port, Source<Move> v, std::string_view key, bool& was_null) {
    // An absent port leaves no warning, because this function runs only for a key that is present.
    if (v.is_null()) {
        port.clear();
        was_null = true;
    } else {
        port = read_text(v, "link", key);
    }
}

template <bool Move>
Link read_link(Source<Move> d, ReadWarnings* warnings) {
    constexpr std::string_view where = "link";
    if (!d.is_object()) fail_not_object(where);
    Link l;
    bool has_id = false, has_source = false, has_target = false;
    bool null_source_port = false, null_target_port = false;
    for (auto it = d.begin(); it != d.end(); ++it) {
        const std::string& k = it.key();
        Source<Move> v = it.value();
        if (k == "id") {
            l.id = read_text(v, where, k);
            has_id = true;
        } else if (k == "source_node_id") {
            l.source_node_id = read_text(v, where, k);
            has_source = true;
        } else if (k == "target_node_id") {
            l.target_node_id = read_text(v, where, k);
            has_target = true;
        } else if (k == "source_port") {
            read_link_port<Move>(l.source_port, v, k, null_source_port);
        } else if (k == "target_port") {
            read_link_port<Move>(l.target_port, v, k, null_target_port);
        } else if (k == "commented") {
            l.commented = py::truthy(v);
        }
    }
    // Members may come in whatever order, so required keys are checked after the loop. If several
    // are missing, the first in this fixed order is the one reported.
    if (!has_id) fail_missing(where, "id");
    if (!has_source) fail_missing(where, "source_node_id");
    if (!has_target) fail_missing(where, "target_node_id");
    // A link gets a single warning even when both ports were null; the warning then carries both
    // names.
    if (warnings && (null_source_port || null_target_port)) {
        ReadWarning w{.record = "link", .id = l.id, .keys = {}};
        if (null_source_port) w.keys.emplace_back("source_port");
        if (null_target_port) w.keys.emplace_back("target_port");
        warnings->push_back(std::move(w));
    }
    return l;
}

// Records as the count messages name them.
constexpr Kind NODES{"nodes", "блоков"};
constexpr Kind LINKS{"links", "связей"};
constexpr Kind META_KEYS{"meta keys", "ключей meta"};
constexpr Kind ANNOTATIONS{"canvas annotations", "заметок на холсте"};

// Reaching the limit is allowed; only a count above it is refused.
void check_record_count(std::size_t count, std::size_t most, const Kind& what) {
    if (count > most) {
        fail("project", "more than " + std::to_string(most) + " " + std::string(what.en),
             "больше " + std::to_string(most) + " " + std::string(what.ru));
    }
}

// Covers meta that arrives as a parsed document; stream_meta applies the same two limits while
// reading text. Annotations stored as something other than a list are not counted.
void check_meta_records(const Json& meta) {
    if (!meta.is_object()) return;
    check_record_count(meta.size(), limits::MAX_META_KEYS, META_KEYS);
    const auto notes = meta.find(std::string(limits::ANNOTATIONS_META_KEY));
    if (notes != meta.end() && notes->is_array()) {
        check_record_count(notes->size(), limits::MAX_ANNOTATIONS, ANNOTATIONS);
    }
}

// No top-level key is required: an empty object gives a project with the defaults of its members.
// Unknown keys are skipped.
template <bool Move>
Project read_project(Source<Move> d, ReadWarnings* warnings) {
    constexpr std::string_view where = "project";
    if (!d.is_object()) fail_not_object(where);
    Project p;
    bool null_version = false, null_name = false, null_meta = false;
    // Nodes and links may come in either order in the document. Gathering their warnings apart
    // lets them be appended as project, nodes, links, and the caller's list stays untouched when a
    // record is refused.
    ReadWarnings node_warnings, link_warnings;
    ReadWarnings* const nw = warnings ? &node_warnings : nullptr;
    ReadWarnings* const lw = warnings ? &link_warnings : nullptr;
    for (auto it = d.begin(); it != d.end(); ++it) {
        const std::string& k = it.key();
        Source<Move> v = it.value();
        if (k == "version") {
            null_version = v.is_null();
            if (!null_version) p.version = read_text(v, where, k);
        } else if (k == "name") {
            null_name = v.is_null();
            if (!null_name) p.name = read_text(v, where, k);
        } else if (k == "meta") {
            null_meta = v.is_null();
            if (!null_meta) {
                p.meta = read_map<Move>(v, where, k);
                // Looks at p.meta and not at v, which the moving form of read_map has just
                // emptied.
                check_meta_records(p.meta);
            }
        } else if (k == "nodes") {
            if (!v.is_array()) fail_kind(where, k, NODE_LIST);
            // The count is checked before reserve, so an oversized list is refused before memory
            // is set aside for it.
            check_record_count(v.size(), limits::MAX_NODES, NODES);
            p.nodes.reserve(v.size());
            for (auto& node : v) p.nodes.push_back(read_node<Move>(node, nw));
        } else if (k == "links") {
            if (!v.is_array()) fail_kind(where, k, LINK_LIST);
            check_record_count(v.size(), limits::MAX_LINKS, LINKS);
            p.links.reserve(v.size());
            for (auto& link : v) p.links.push_back(read_link<Move>(link, lw));
        }
    }
    if (warnings) {
        if (null_version || null_name || null_meta) {
            ReadWarning w{.record = "project", .id = {}, .keys = {}};
            if (null_version) w.keys.emplace_back("version");
            if (null_name) w.keys.emplace_back("name");
            if (null_meta) w.keys.emplace_back("meta");
            warnings->push_back(std::move(w));
        }
        for (ReadWarning& w : node_warnings) warnings->push_back(std::move(w));
        for (ReadWarning& w : link_warnings) warnings->push_back(std::move(w));
    }
    return p;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

// Texts are compared after stripping and lowering, so " Yes " is true, while "0", "no", an empty
// text and words not listed are false. Nulls, lists and objects reach the last line and are judged
// by truthiness.
bool coerce_port_log_flag(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return py::truthy(value);
    if (value.is_string()) {
        const std::string t = py::lower(py::strip(value.get_ref<const std::string&>()));
        return t == "1" || t == "true" || t == "yes" || t == "on";
    }
    return py::truthy(value);
}

// Writes the members in table order, the order ProjectWriter::node uses as well.
Json Node::to_dict() const {
    ObjectBuilder d(NODE_FIELDS.size());
    for (const NodeField& field : NODE_FIELDS) {
        switch (field.kind) {
            case FieldKind::Text:
            case FieldKind::BlockType:
            case FieldKind::Sheet:
                d.add(field.name, this->*field.text);
                break;
            case FieldKind::Coordinate:
                d.add(field.name, this->*field.number);
                break;
            case FieldKind::Map:
            case FieldKind::LogFlags:
                d.add(field.name, this->*field.json);
                break;
            case FieldKind::TextList:
                d.add(field.name, text_list_json(this->*field.list));
                break;
            case FieldKind::Flag:
                d.add(field.name, this->*field.flag);
                break;
            case FieldKind::LibrarySource:
                // The key is written even when there is no source, so a node has the same twenty
                // members whatever its contents.
                d.add(field.name, library_source_id ? Json(*library_source_id) : Json(nullptr));
                break;
        }
    }
    return d.take();
}

Node Node::from_dict(const Json& d, ReadWarnings* warnings) {
    return read_node<false>(d, warnings);
}

// Consumes the caller's document: texts and maps are moved out of it. Inside the function the
// named parameter is an lvalue, so it binds to the Json& that read_node<true> takes.
Node Node::from_dict(Json&& d, ReadWarnings* warnings) { return read_node<true>(d, warnings); }

bool Node::operator==(const Node& o) const {
    for (const NodeField& field : NODE_FIELDS) {
        if (!node_field_equal(*this, o, field)) return false;
    }
    return true;
}

Json Link::to_dict() const {
    // Six is the number of add calls below. A new member also has to go into ProjectWriter::link,
    // read_link and the count per link in project_json_value_count.
    ObjectBuilder d(6);
    d.add("id", id);
    d.add("source_node_id", source_node_id);
    d.add("target_node_id", target_node_id);
    d.add("source_port", source_port);
    d.add("target_port", target_port);
    d.add("commented", commented);
    return d.take();
}

Link Link::from_dict(const Json& d, ReadWarnings* warnings) {
    return read_link<false>(d, warnings);
}

// The order version, name, nodes, links, meta must match ProjectWriter::project, which promises
// the same text as a dump of this object.
Json Project::to_dict() const {
    Json node_list(Json::value_t::array);
    auto& na = node_list.get_ref<Json::array_t&>();
    na.reserve(nodes.size());
    for (const auto& n : nodes) na.push_back(n.to_dict());
    Json link_list(Json::value_t::array);
    auto& la = link_list.get_ref<Json::array_t&>();
    la.reserve(links.size());
    for (const auto& l : links) la.push_back(l.to_dict());
    ObjectBuilder d(5);
    d.add("version", version);
    d.add("name", name);
    d.add("nodes", std::move(node_list));
    d.add("links", std::move(link_list));
    d.add("meta", meta);
    return d.take();
}

Project Project::from_dict(const Json& d, ReadWarnings* warnings) {
    return read_project<false>(d, warnings);
}

// Follows the shape of to_dict without building it, counting member names as well as values. The
// fixed numbers have to change whenever to_dict of a project or a link gains or loses a member.
std::size_t project_json_value_count(const Project& project) {
    // As to_dict writes it: the object, its five names, version, name, the two lists and meta.
    std::size_t count = 1 + 5 + 2 + 2 + py::json_value_count(project.meta);
    for (const Node& node : project.nodes) {
        // One for the node object and one for each of its twenty names, 21 in total; the loop adds
        // the values.
        count += 1 + NODE_FIELDS.size();
        for (const NodeField& field : NODE_FIELDS) {
            switch (field.kind) {
                case FieldKind::Map:
                case FieldKind::LogFlags:
                    count += py::json_value_count(node.*field.json);
                    break;
                case FieldKind::TextList:
                    // The list itself counts too: three texts add 4, an empty list adds 1.
                    count += 1 + (node.*field.list).size();
                    break;
                default:
                    count += 1;
            }
        }
    }
    // A link: the object, six names and six values.
    return count + 13 * project.links.size();
}

Project Project::from_dict(Json&& d, ReadWarnings* warnings) {
    return read_project<true>(d, warnings);
}

// A node "n1" with a null title gives "Block 'n1': null read as the default for 'title'." A record
// other than "project" and "link" is worded as a block.
std::string ReadWarning::message(Language language) const {
    const bool en = language == Language::EN;
    std::string out;
    if (record == "project") {
        out = en ? "Project" : "Проект";
    } else if (record == "link") {
        out = en ? "Link '" + id + "'" : "Связь «" + id + "»";
    } else {
        out = en ? "Block '" + id + "'" : "Блок «" + id + "»";
    }
    out +=
        en ? ": null read as the default for " : ": вместо null взято значение по умолчанию для ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += en ? "'" + keys[i] + "'" : quoted_ru(keys[i]);
    }
    out += '.';
    return out;
}

// Nodes and links are compared position by position, so the same records in another order make a
// different project.
bool Project::operator==(const Project& o) const {
    return version == o.version && name == o.name && nodes == o.nodes && links == o.links &&
           py::equal(meta, o.meta);
}

// A linear search; if an id occurs twice, the earlier node is returned. The pointer leads into the
// nodes vector and is invalid once that vector reallocates.
const Node* Project::find_node(std::string_view node_id) const {
    for (const auto& n : nodes) {
        if (n.id == node_id) return &n;
    }
    return nullptr;
}

// Running it a second time changes nothing, because neither the old keys nor their quoted forms in
// the code are left.
void migrate_legacy_node_in_place(Node& node) {
    static const std::array<std::pair<std::string, std::string>, 2> renames{{
        {"time_hold(ms)", "time_hold_ms"},
        {"time_out_pulse(ms)", "time_out_pulse_ms"},
    }};
    for (const auto& [old_key, new_key] : renames) {
        Json& params = node.params;
        if (params.is_object() && params.contains(old_key)) {
            Json value = std::move(params[old_key]);
            params.erase(old_key);
            // A value already stored under the new name wins and the old one is dropped:
            // {"time_hold(ms)": 5} becomes {"time_hold_ms": 5}, but with "time_hold_ms": 7 also
            // present the result keeps 7.
            if (!params.contains(new_key)) params[new_key] = std::move(value);
        }
        if (node.code.find(old_key) != std::string::npos) {
            // The quotes are part of the search, so string literals such as "time_hold(ms)" are
            // renamed while an unquoted mention of the name stays as it is.
            replace_all(node.code, "\"" + old_key + "\"", "\"" + new_key + "\"");
            replace_all(node.code, "'" + old_key + "'", "'" + new_key + "'");
        }
    }
}

Node migrate_legacy_node(const Node& node) {
    Node out = node;
    migrate_legacy_node_in_place(out);
    return out;
}

namespace {

// Reads the node objects of a "nodes" array straight from the text: each member value is parsed
// on its own and the node object itself is never built. Values are validated once the object is
// complete, so a repeated key decides by its last value, as for a parsed document.
std::vector<Node> stream_nodes(py::JsonReader& r, std::optional<ModelError>& error,
                               ReadWarnings* warnings) {
    std::vector<Node> nodes;
    // The numbers given to the reader follow the nesting: the root object is opened with 1, this
    // array with 2, a node object with 3, and value gets the number of the container it stands in.
    r.open_array(2);
    // The slots are reused from node to node and may still hold leftovers of an earlier one. Only
    // those marked in present belong to the current node.
    std::array<Json, NODE_FIELDS.size()> slots;
    std::array<bool, NODE_FIELDS.size()> present{};
    std::string key;
    while (r.next_element()) {
        // Counted as they are read, so that a file of countless tiny nodes is refused early.
        check_record_count(nodes.size() + 1, limits::MAX_NODES, NODES);
        if (r.peek() != '{') {
            // The element still has to be read, or the reader would not move on to the next one.
            r.value(2);
            if (!error) {
                try {
                    // Thrown and caught on the spot to obtain the same ModelError as the document
                    // path. It is kept for the caller, which decides after the whole text has been
                    // read whether it counts.
                    fail_not_object("node");
                } catch (const ModelError& e) {
                    error = e;
                }
            }
            continue;
        }
        r.open_object(3);
        present.fill(false);
        std::size_t expected = 0;
        while (r.next_member(key)) {
            const std::size_t field = node_field_index(key, expected);
            if (field == NO_FIELD) {
                r.value(3);
                continue;
            }
            expected = field + 1;
            // A repeated key overwrites the earlier value, so a wrong first value does no harm
            // when a good one follows.
            slots[field] = r.value(3);
            present[field] = true;
        }
        // After the first failure the remaining nodes are still parsed, to keep the reader in
        // step, but no longer built.
        if (error) continue;
        try {
            Node n;
            bool has_id = false;
            std::uint32_t nulls = 0;
            // Members are applied in table order, not in the order of the text. With both title
            // and x wrong, title is the one reported.
            for (std::size_t s = 0; s < slots.size(); ++s) {
                if (!present[s]) continue;
                apply_node_member<true>(n, s, slots[s], has_id, nulls);
            }
            nodes.push_back(finished_node(std::move(n), has_id, nulls, warnings));
        } catch (const ModelError& e) {
            error = e;
        }
    }
    // After a failure this holds just the nodes before it, so the caller must look at error first.
    return nodes;
}

// A "links" array read element by element, with the count checked as it is read; the first
// failure is kept as for the nodes.
std::vector<Link> stream_links(py::JsonReader& r, std::optional<ModelError>& error,
                               ReadWarnings* warnings) {
    std::vector<Link> links;
    r.open_array(2);
    std::size_t count = 0;
    while (r.next_element()) {
        // Uses its own counter because links stops growing after a failure, while the elements
        // that follow still count. Going over the limit throws at once and is not deferred.
        check_record_count(++count, limits::MAX_LINKS, LINKS);
        Json item = r.value(2);
        if (error) continue;
        try {
            links.push_back(Link::from_dict(item, warnings));
        } catch (const ModelError& e) {
            error = e;
        }
    }
    return links;
}

// The "meta" object read member by member, its keys counted as they are read. A repeated key
// keeps its first position and takes the last value.
Json stream_meta(py::JsonReader& r) {
    Json meta(Json::value_t::object);
    auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        meta.get_ref<Json::object_t&>());
    // Maps a key to its position in items, so a repeated key is found without searching the list.
    std::unordered_map<std::string, std::size_t> index;
    r.begin_part(limits::META_MAX_VALUES, "meta");
    r.open_object(2);
    std::string key;
    while (r.next_member(key)) {
        Json value;
        // The annotations list is taken apart here so that the limit is checked before each
        // further note is parsed. Stored in another form, the value is read whole like the other
        // keys.
        if (key == limits::ANNOTATIONS_META_KEY && r.peek() == '[') {
            value = Json::array();
            r.open_array(3);
            while (r.next_element()) {
                check_record_count(value.size() + 1, limits::MAX_ANNOTATIONS, ANNOTATIONS);
                value.push_back(r.value(3));
            }
        } else {
            value = r.value(2);
        }
        // items.size() is the position a new key is about to take. For {"a": 1, "b": 2, "a": 3}
        // the second "a" finds position 0, and the result is a = 3, b = 2.
        const auto [it, added] = index.emplace(key, items.size());
        if (added) {
            // Only a new key counts towards the limit; a repeated one replaces a value and adds no
            // member.
            check_record_count(items.size() + 1, limits::MAX_META_KEYS, META_KEYS);
            items.emplace_back(key, std::move(value));
        } else {
            items[it->second].second = std::move(value);
        }
    }
    r.end_part();
    return meta;
}

}  // namespace

Project project_from_json_text(std::string_view text, ReadWarnings* warnings) {
    try {
        py::JsonReader r(text);
        if (r.peek() != '{') {
            // The value is parsed to its end before from_dict refuses it for not being an object,
            // so invalid JSON is reported as such first.
            Json d = r.value(0);
            r.finish();
            return Project::from_dict(std::move(d), warnings);
        }
        // The top level is taken apart member by member; "nodes" is read without building its
        // objects. As in a parsed document, a repeated key counts with its last value.
        Json rest = Json::object();
        // Unset means that no list was streamed, which differs from a streamed list that was
        // empty.
        std::optional<std::vector<Node>> nodes;
        std::optional<std::vector<Link>> links;
        std::optional<ModelError> nodes_error, links_error;
        ReadWarnings node_warnings, link_warnings;
        r.open_object(1);
        std::string key;
        while (r.next_member(key)) {
            // Only an array is streamed. Another type goes into rest, where read_project refuses
            // it with its usual message.
            if (key == "nodes" && r.peek() == '[') {
                // A repeated "nodes" starts afresh: the error and warnings of the earlier list no
                // longer matter.
                nodes_error.reset();
                node_warnings.clear();
                nodes = stream_nodes(r, nodes_error, warnings ? &node_warnings : nullptr);
            } else if (key == "links" && r.peek() == '[') {
                links_error.reset();
                link_warnings.clear();
                links = stream_links(r, links_error, warnings ? &link_warnings : nullptr);
            } else if (key == "meta" && r.peek() == '{') {
                rest[key] = stream_meta(r);
            } else {
                // A later value that is not an array replaces a list streamed before. With the
                // optional unset, an error kept from that list is ignored too.
                if (key == "nodes") nodes.reset();
                if (key == "links") links.reset();
                rest[key] = r.value(1);
            }
        }
        r.finish();
        if (nodes) {
            // Thrown only after the whole text is read, so malformed JSON further on is reported
            // first and a repeated key has had its chance to replace the bad list. An error in the
            // nodes goes ahead of one in the links.
            if (nodes_error) throw *nodes_error;
            // For {"nodes": 5, "nodes": []} the 5 is still in rest; left there, it would make
            // from_dict fail although the later list counts.
            rest.erase("nodes");
        }
        if (links) {
            if (links_error) throw *links_error;
            rest.erase("links");
        }
        ReadWarnings rest_warnings;
        Project p = Project::from_dict(std::move(rest), warnings ? &rest_warnings : nullptr);
        if (nodes) p.nodes = std::move(*nodes);
        if (links) p.links = std::move(*links);
        if (warnings) {
            // In reading order: the project's own warning, the nodes', the links'.
            auto w = rest_warnings.begin();
            // read_project puts the project's own warning first, so looking at the first entry is
            // enough.
            if (w != rest_warnings.end() && w->record == "project") warnings->push_back(*w++);
            for (ReadWarning& n : node_warnings) warnings->push_back(std::move(n));
            for (ReadWarning& l : link_warnings) warnings->push_back(std::move(l));
            for (; w != rest_warnings.end(); ++w) warnings->push_back(std::move(*w));
        }
        return p;
    } catch (const py::JsonValueLimitError& e) {
        // Reader errors become ModelError, so callers meet one type for bad input; a ModelError
        // from the record readers passes through unchanged. With a limit of 100 in "meta" the text
        // is "project: more than 100 JSON names and values in meta".
        const std::string most = std::to_string(e.most);
        throw ModelError("project: more than " + most + " JSON names and values" +
                             (e.where.empty() ? "" : " in " + e.where),
                         "проект: больше " + most + " имён и значений JSON" +
                             (e.where.empty() ? "" : " в " + e.where));
    } catch (const py::JsonError& e) {
        throw ModelError(std::string("project: invalid JSON: ") + e.what(),
                         std::string("проект: неверный JSON: ") + e.what());
    }
}

namespace {

// Writes the to_dict form straight from the records: the same text as dumping to_dict, without
// building the intermediate document.
class ProjectWriter {
public:
    // Keeps a reference and appends to it, so the string must outlive the writer.
    explicit ProjectWriter(std::string& out) : out_(out) {}

    void project(const Project& p) {
        out_ += '{';
        first_ = true;
        text_member(1, "version", p.version);
        text_member(1, "name", p.name);
        key(1, "nodes");
        // An empty list is written as [] on the same line, as json.dumps does even with an indent.
        if (p.nodes.empty()) {
            out_ += "[]";
        } else {
            out_ += '[';
            for (std::size_t i = 0; i < p.nodes.size(); ++i) {
                out_ += i ? ",\n" : "\n";
                indent(2);
                node(p.nodes[i]);
            }
            out_ += '\n';
            indent(1);
            out_ += ']';
        }
        key(1, "links");
        if (p.links.empty()) {
            out_ += "[]";
        } else {
            out_ += '[';
            for (std::size_t i = 0; i < p.links.size(); ++i) {
                out_ += i ? ",\n" : "\n";
                indent(2);
                link(p.links[i]);
            }
            out_ += '\n';
            indent(1);
            out_ += ']';
        }
        key(1, "meta");
        // Level 1, because meta stands inside one container, the root object. Its inner lines are
        // indented from there.
        py::append_json_indent2(out_, p.meta, 1);
        out_ += "\n}";
    }

private:
    std::string& out_;
    // Tells key whether a comma is due. There is one flag, not one per level: node and link set it
    // on entry and clear it on leaving, when the project object around them already has members.
    bool first_ = true;

    void indent(int level) { out_.append(static_cast<std::size_t>(level) * 2, ' '); }

    // The name goes out without escaping, so it has to be a plain fixed name, as the ones in this
    // class are.
    void key(int level, std::string_view name) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        indent(level);
        out_ += '"';
        out_ += name;
        out_ += "\": ";
    }

    void text_member(int level, const char* name, const std::string& value) {
        key(level, name);
        py::append_json_string(out_, value);
    }

    void bool_member(int level, const char* name, bool value) {
        key(level, name);
        out_ += value ? "true" : "false";
    }

    // level is that of the key holding the list. At level 3 the items are indented by 8 spaces and
    // the closing bracket by 6.
    void list(int level, const std::vector<std::string>& items) {
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            out_ += i ? ",\n" : "\n";
            indent(level + 1);
            py::append_json_string(out_, items[i]);
        }
        out_ += '\n';
        indent(level);
        out_ += ']';
    }

    // Takes the level of the object itself, one less than that of its members: a node has members
    // at 3 and is closed with 2.
    void close(int level) {
        out_ += '\n';
        indent(level);
        out_ += '}';
    }

    void node(const Node& n) {
        constexpr int l = 3;
        out_ += '{';
        first_ = true;
        for (const NodeField& field : NODE_FIELDS) {
            key(l, field.name);
            switch (field.kind) {
                case FieldKind::Text:
                case FieldKind::BlockType:
                case FieldKind::Sheet:
                    py::append_json_string(out_, n.*field.text);
                    break;
                case FieldKind::Coordinate:
                    // Written in float form, so a coordinate read as 3 comes back as 3.0.
                    py::append_json_float(out_, n.*field.number);
                    break;
                case FieldKind::Map:
                case FieldKind::LogFlags:
                    py::append_json_indent2(out_, n.*field.json, l);
                    break;
                case FieldKind::TextList:
                    list(l, n.*field.list);
                    break;
                case FieldKind::Flag:
                    out_ += n.*field.flag ? "true" : "false";
                    break;
                case FieldKind::LibrarySource:
                    if (n.library_source_id) {
                        py::append_json_string(out_, *n.library_source_id);
                    } else {
                        out_ += "null";
                    }
                    break;
            }
        }
        close(2);
        first_ = false;
    }

    // Names and order repeat Link::to_dict and have to change together with it.
    void link(const Link& k) {
        constexpr int l = 3;
        out_ += '{';
        first_ = true;
        text_member(l, "id", k.id);
        text_member(l, "source_node_id", k.source_node_id);
        text_member(l, "target_node_id", k.target_node_id);
        text_member(l, "source_port", k.source_port);
        text_member(l, "target_port", k.target_port);
        bool_member(l, "commented", k.commented);
        close(2);
        first_ = false;
    }
};

}  // namespace

std::string project_to_json_text(const Project& project) {
    std::string out;
    // A rough estimate that only saves reallocations: ten nodes and ten links reserve 1024 + 15000
    // + 2500 = 18524 bytes. Longer text still fits, as the string grows when needed.
    out.reserve(1024 + project.nodes.size() * 1500 + project.links.size() * 250);
    ProjectWriter(out).project(project);
    return out;
}

}  // namespace orvs
