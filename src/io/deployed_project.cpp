// DeployedBlocksSnapshot and the functions that make it (io/deploy).
#include <QByteArray>
#include <algorithm>
#include <stdexcept>

#include "blocks/module_expand.hpp"
#include "branding.hpp"
#include "io/deploy.hpp"
#include "models/file_limits.hpp"
#include "models/json_reader.hpp"
#include "models/language.hpp"
#include "models/pytext.hpp"

namespace orvs {

namespace {

// The text of a value: null gives "", texts stay, other values as Python's str().
std::string value_text(const Json& value) {
    // A null gives "" here, where Python's str() would say "None". A number 12 gives "12", and
    // texts also lose the white space at both ends.
    if (value.is_null()) return {};
    return py::strip(value.is_string() ? value.get_ref<const std::string&>() : py::str(value));
}

// The text of a member: a missing one gives "".
std::string member_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::string() : value_text(*found);
}

// Only the ids are compared, and as text, so "b10" comes before "b2". The sort must stay stable:
// blocks that share an id then keep the project's order, and snapshots of the same blocks list
// them alike.
void sort_pairs(DeployedBlocksSnapshot::Pairs& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool is_python_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The header line's value: the first place where the name, optional white space, "=", optional
// white space and a double-quoted run of one or more characters other than '"' follow each
// other. A linear scan: the value may be megabytes long.
std::optional<std::string_view> embedded_project_value(std::string_view script) {
    constexpr std::string_view name = "_ORVS_PROJECT_B64";
    // A name that fails a later check does not end the search. With _ORVS_PROJECT_B64 = "" on one
    // line and _ORVS_PROJECT_B64 = "QUJD" on the next, the first is passed over and QUJD is
    // returned, as a view into the script.
    for (std::size_t at = script.find(name); at != std::string_view::npos;
         at = script.find(name, at + 1)) {
        std::size_t i = at + name.size();
        while (i < script.size() && is_python_space(script[i])) ++i;
        if (i >= script.size() || script[i] != '=') continue;
        ++i;
        while (i < script.size() && is_python_space(script[i])) ++i;
        if (i >= script.size() || script[i] != '"') continue;
        const std::size_t start = ++i;
        const std::size_t end = script.find('"', start);
        if (end == std::string_view::npos || end == start) continue;
        return script.substr(start, end - start);
    }
    return std::nullopt;
}

}  // namespace

std::string project_title_from_project_dict(const Json& project) {
    if (!project.is_object()) return {};
    return member_text(project, "name");
}

// Counts the elements of "nodes" whatever their type. The pairs leave out those that are not
// objects, so the count can be larger: [{}, 5] gives 2 blocks but one pair, with "" for id and
// title.
int project_block_count_from_dict(const Json& project) {
    if (!project.is_object()) return 0;
    const auto nodes = project.find("nodes");
    if (nodes == project.end() || !nodes->is_array()) return 0;
    return static_cast<int>(nodes->size());
}

DeployedBlocksSnapshot::Pairs sorted_block_id_title_pairs_from_project_dict(const Json& project) {
    DeployedBlocksSnapshot::Pairs pairs;
    if (!project.is_object()) return pairs;
    const auto nodes = project.find("nodes");
    if (nodes == project.end() || !nodes->is_array()) return pairs;
    for (const Json& node : *nodes) {
        if (!node.is_object()) continue;
        pairs.emplace_back(member_text(node, "id"), member_text(node, "title"));
    }
    sort_pairs(pairs);
    return pairs;
}

DeployedBlocksSnapshot::Pairs sorted_block_id_title_pairs_from_project(const Project& project) {
    DeployedBlocksSnapshot::Pairs pairs;
    pairs.reserve(project.nodes.size());
    for (const Node& node : project.nodes) {
        pairs.emplace_back(py::strip(node.id), py::strip(node.title));
    }
    sort_pairs(pairs);
    return pairs;
}

// A project that is not an object gives count 0, an empty title and no pairs; refusing bad input
// is left to the functions that read a script.
DeployedBlocksSnapshot DeployedBlocksSnapshot::from_project_dict(const Json& project) {
    return DeployedBlocksSnapshot(project_block_count_from_dict(project),
                                  project_title_from_project_dict(project),
                                  sorted_block_id_title_pairs_from_project_dict(project));
}

DeployedBlocksSnapshot deploy_comparison_snapshot_from_project(const Project& project,
                                                               const ModuleStore& store) {
    const Project expanded = expand_project_modules(project, store);
    return DeployedBlocksSnapshot(static_cast<int>(expanded.nodes.size()), py::strip(expanded.name),
                                  sorted_block_id_title_pairs_from_project(expanded));
}

namespace {

// A refusal of the embedded project, in both languages.
[[noreturn]] void refuse_embedded(const std::string& ru, const std::string& en) {
    throw BilingualError("встроенный проект: " + ru, "embedded project: " + en);
}

[[noreturn]] void refuse_block_count() {
    const std::string most = std::to_string(limits::MAX_NODES);
    refuse_embedded("больше " + most + " блоков", "more than " + most + " blocks");
}

[[noreturn]] void refuse_format() {
    const std::string product(APP_DISPLAY_NAME);
    throw BilingualError("Встроенный проект " + product + " имеет неверный формат",
                         "The embedded " + product + " project has a wrong format");
}

// The JSON text of the embedded project.
QByteArray embedded_project_json(std::string_view script) {
    const std::optional<std::string_view> value = embedded_project_value(script);
    if (!value) {
        const std::string product(APP_DISPLAY_NAME);
        throw BilingualError("prog1.py не содержит встроенного проекта " + product,
                             "prog1.py holds no embedded " + product + " project");
    }
    // Checked ahead of the decoder so that these bytes get a message of their own. The cast
    // matters where char is signed: byte 0xD0 would be negative there and pass the comparison.
    if (!std::all_of(value->begin(), value->end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        refuse_embedded("в Base64 есть символы не ASCII", "non-ASCII characters in the Base64");
    }
    // Decoded straight from the script's bytes, without a copy of them.
    auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(value->data(), static_cast<qsizetype>(value->size())),
        QByteArray::AbortOnBase64DecodingErrors);
    // The abort option makes an invalid character fail here; Qt's default would skip it and decode
    // the rest.
    if (!decoded) refuse_embedded("неверный Base64", "invalid Base64");
    return std::move(decoded.decoded);
}

// Reads the embedded project with `read`, its failures in the read-back's words.
template <typename Read>
auto read_embedded_project(std::string_view script, Read read) {
    // The reader gets a view of these bytes, so they must live until it is done, and the result
    // must not point into them.
    const QByteArray json = embedded_project_json(script);
    try {
        py::JsonReader reader(std::string_view(json.constData(), json.size()),
                              py::JsonReader::Mode::Python, limits::JSON_MAX_VALUES);
        return read(reader);
    } catch (const py::JsonValueLimitError& error) {
        const std::string most = std::to_string(error.most);
        refuse_embedded("больше " + most + " имён и значений JSON",
                        "more than " + most + " JSON names and values");
    } catch (const py::JsonError& error) {
        refuse_embedded(std::string("неверный JSON: ") + error.what(),
                        std::string("invalid JSON: ") + error.what());
    }
}

// A value read and dropped: containers are walked, never built.
void skip_value(py::JsonReader& reader, std::size_t depth) {
    // The depth passed in is the level the value sits in, 0 for the root. A container therefore
    // opens at depth + 1, and its members are skipped from that level, one call deeper for each
    // nesting.
    switch (reader.peek()) {
        case '{': {
            reader.open_object(depth + 1);
            std::string key;
            while (reader.next_member(key)) skip_value(reader, depth + 1);
            return;
        }
        case '[':
            reader.open_array(depth + 1);
            while (reader.next_element()) skip_value(reader, depth + 1);
            return;
        default:
            reader.value(depth);
    }
}

}  // namespace

Json load_embedded_project_dict_from_prog1_text(std::string_view script) {
    return read_embedded_project(script, [](py::JsonReader& reader) {
        Json project = reader.document();
        if (!project.is_object()) refuse_format();
        const auto nodes = project.find("nodes");
        // A missing "nodes", or one that is no array, passes and later counts as 0 blocks. Exactly
        // MAX_NODES elements are still accepted.
        if (nodes != project.end() && nodes->is_array() && nodes->size() > limits::MAX_NODES) {
            refuse_block_count();
        }
        return project;
    });
}

// Gathers the name, ids and titles in one pass and skips the other members, so the project is not
// built as a Json tree. The order of reader calls matters: each key must be followed by one read
// or skip of its value before the next key is asked for.
DeployedBlocksSnapshot snapshot_from_prog1_text(std::string_view script) {
    return read_embedded_project(script, [](py::JsonReader& reader) {
        if (reader.peek() != '{') {
            // The value is read to its end before the refusal, so broken JSON is reported as
            // invalid JSON and only a well-formed value of another type as a wrong format.
            skip_value(reader, 0);
            reader.finish();
            refuse_format();
        }
        // As in a parsed document, a repeated member counts with its last value.
        std::string name;
        int count = 0;
        DeployedBlocksSnapshot::Pairs pairs;
        // The root object is level 1, the nodes array 2 and a block object 3. A member's value is
        // read with the level of the object around it: 1 for "name", 3 for "id".
        reader.open_object(1);
        std::string key;
        while (reader.next_member(key)) {
            if (key == "name") {
                name = value_text(reader.value(1));
                continue;
            }
            if (key != "nodes") {
                skip_value(reader, 1);
                continue;
            }
            // Reset ahead of the array check, so that the last "nodes" wins: {"nodes": [{}, {}],
            // "nodes": 5} ends with 0 blocks and no pairs.
            count = 0;
            pairs.clear();
            if (reader.peek() != '[') {
                skip_value(reader, 1);
                continue;
            }
            reader.open_array(2);
            while (reader.next_element()) {
                // Counted before the element is read: an oversized array is refused at element
                // MAX_NODES + 1, without walking the rest. Elements that are not objects count
                // too.
                if (static_cast<std::size_t>(++count) > limits::MAX_NODES) refuse_block_count();
                if (reader.peek() != '{') {
                    skip_value(reader, 2);
                    continue;
                }
                // New for each block, so a missing id or title gives "" and not the previous
                // block's text. A repeated member overwrites, hence the pair is made only after
                // the object ends.
                Json id, title;
                reader.open_object(3);
                std::string member;
                while (reader.next_member(member)) {
                    if (member == "id") {
                        id = reader.value(3);
                    } else if (member == "title") {
                        title = reader.value(3);
                    } else {
                        skip_value(reader, 3);
                    }
                }
                pairs.emplace_back(value_text(id), value_text(title));
            }
        }
        reader.finish();
        sort_pairs(pairs);
        return DeployedBlocksSnapshot(count, name, std::move(pairs));
    });
}

int project_block_count_from_prog1_text(std::string_view script) {
    return snapshot_from_prog1_text(script).block_count();
}

}  // namespace orvs
