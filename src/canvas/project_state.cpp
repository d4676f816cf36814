/*
 * Holds the project being edited and changes its nodes, links, sheets and canvas annotations,
 * keeping lazily built lookups in step: ids to positions for nodes and links, and link ends by
 * node. A typical edit finds its record through an index, changes the list, notes what changed and
 * calls changed(). Notes gather in pending_ until the outermost ChangeBatch closes, when flush()
 * emits records_changed and then project_changed. An index is either patched around a single edit,
 * with its currency read before the list is touched, or invalidated and rebuilt at the next
 * lookup. Sheets and annotations live as JSON in project.meta, whose shape is checked at each
 * access.
 */
#include "canvas/project_state.hpp"

#include <QUuid>
#include <algorithm>
#include <cmath>
#include <utility>

#include "blocks/enable.hpp"
#include "models/json_writer.hpp"

namespace orvs {

namespace {

// The standard strings hold UTF-8, so sizes and prefixes taken from them count bytes, not
// characters.
std::string text(const QString& value) { return value.toStdString(); }
QString qtext(const std::string& value) { return QString::fromStdString(value); }

std::string new_uuid_text() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The trimmed text of a meta value; anything but text counts as empty.
std::string trimmed_meta_text(const Json& meta, std::string_view key) {
    // Meta may be any JSON value, so its shape is checked before the lookup; a missing key gives
    // the same empty text as a value of the wrong type.
    if (!meta.is_object()) return {};
    const auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return {};
    return py::strip(it->get_ref<const std::string&>());
}

// Decimal digit text without leading zeros ("0" for zero).
std::string without_leading_zeros(std::string_view digits) {
    // "007" gives "7"; "000" has no digit other than zero, so it gives "0" rather than an empty
    // text.
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Both texts must come without leading zeros: then the shorter one is the smaller number ("9"
// before "10"), and for equal lengths the order of the text is the order of the numbers ("19"
// before "21").
bool decimal_less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

// Ids are compared by trimmed text, so an id stored as a number is still found by its text form.
// An empty result means the entry has no usable id; the lookups refuse an empty id, so such an
// entry never matches.
std::string annotation_entry_id(const Json& entry) {
    if (!entry.is_object()) return {};
    const auto it = entry.find("id");
    if (it == entry.end() || it->is_null()) return {};
    return py::strip(it->is_string() ? it->get_ref<const std::string&>() : py::text_form(*it));
}

// A node with an empty or blank sheet name belongs to the default sheet, so renaming or removing
// that sheet takes such nodes along.
std::string node_sheet_name(const Node& node) {
    std::string sheet = py::strip(node.sheet_name);
    return sheet.empty() ? std::string(DEFAULT_SHEET_NAME) : sheet;
}

// Returns one bit for each group of fields that differs, or 0 when none of the compared ones do.
// The ids are not compared; callers pass two states of the same record. An x that is NaN on both
// sides with an equal y counts as not moved, and likewise for y, so setting such a node again does
// not report a move.
unsigned changed_fields(const Node& before, const Node& after) {
    unsigned fields = 0;
    auto mark = [&](bool differs, NodeField field) {
        if (differs) fields |= static_cast<unsigned>(field);
    };
    // Compared as stored: a coordinate that is not a number differs from itself.
    mark(!(before.x == after.x && before.y == after.y) &&
             !(std::isnan(before.x) && std::isnan(after.x) && before.y == after.y) &&
             !(std::isnan(before.y) && std::isnan(after.y) && before.x == after.x),
         NodeField::position);
    mark(before.title != after.title, NodeField::title);
    mark(before.block_type != after.block_type, NodeField::block_type);
    mark(before.params != after.params, NodeField::params);
    mark(before.inputs != after.inputs || before.outputs != after.outputs, NodeField::ports);
    mark(before.alias_inputs != after.alias_inputs || before.alias_outputs != after.alias_outputs ||
             before.log_inputs != after.log_inputs || before.log_outputs != after.log_outputs ||
             before.input_types != after.input_types || before.output_types != after.output_types ||
             before.store_in_db != after.store_in_db,
         NodeField::port_settings);
    mark(before.code != after.code, NodeField::code);
    mark(before.locked != after.locked, NodeField::locked);
    mark(before.commented != after.commented, NodeField::commented);
    mark(before.library_source_id != after.library_source_id, NodeField::library_source);
    mark(before.sheet_name != after.sheet_name, NodeField::sheet);
    return fields;
}

// The four end fields share one bit because a change to any of them means the link end index has
// to be updated; set_link relies on that bit.
unsigned changed_fields(const Link& before, const Link& after) {
    unsigned fields = 0;
    if (before.source_node_id != after.source_node_id || before.source_port != after.source_port ||
        before.target_node_id != after.target_node_id || before.target_port != after.target_port)
        fields |= static_cast<unsigned>(LinkField::ends);
    if (before.commented != after.commented) fields |= static_cast<unsigned>(LinkField::commented);
    return fields;
}

// Judges by the keys alone, without comparing values: {"x": 1, "text": "a"} gives geometry and
// text even if both were already stored. Anything but an object, and an empty object, gives 0.
unsigned annotation_update_fields(const Json& updates) {
    if (!updates.is_object()) return 0;
    unsigned fields = 0;
    for (const auto& [key, value] : updates.items()) {
        if (key == "x" || key == "y" || key == "w" || key == "h") {
            fields |= static_cast<unsigned>(AnnotationField::geometry);
        } else if (key == "text") {
            fields |= static_cast<unsigned>(AnnotationField::text);
        } else {
            fields |= static_cast<unsigned>(AnnotationField::other);
        }
    }
    return fields;
}

// Const because lookups from const getters may have to rebuild; the index is a cache beside the
// list and owns none of the records.
template <class Record>
void FirstIdIndex<Record>::rebuild(const std::vector<Record>& records) const {
    positions_.clear();
    positions_.reserve(records.size());
    // emplace leaves an existing key alone, so for a repeated id the position of the first record
    // stays.
    for (std::size_t i = 0; i < records.size(); ++i) positions_.emplace(records[i].id, i);
    // The address and size of the list are recorded with the positions. Whatever keeps the index
    // through an edit has to refresh them too, as appended() and erased() do.
    data_ = records.data();
    size_ = records.size();
    valid_ = true;
}

// Gives the position of a record with this id, or nothing. A hit is checked against the record
// itself, so a stale position is not returned; an unknown id costs a scan of the whole list.
template <class Record>
std::optional<std::size_t> FirstIdIndex<Record>::find(const std::vector<Record>& records,
                                                      std::string_view id) const {
    if (!current(records)) rebuild(records);
    const auto it = positions_.find(id);
    if (it != positions_.end() && it->second < records.size() && records[it->second].id == id)
        return it->second;
    // The index may miss an edit made directly on the list in place: trust a miss only once the
    // list itself agrees.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].id == id) {
            // The list was edited behind the index, so other positions may be wrong as well; all
            // are rebuilt, not just this one.
            rebuild(records);
            return i;
        }
    }
    // The id is gone from the list but still in the index, which shows that the index is stale.
    if (it != positions_.end()) rebuild(records);
    return std::nullopt;
}

// Call after the push_back, with was_current read before it: the push changes the size and may
// move the storage, so the question can no longer be asked afterwards.
template <class Record>
void FirstIdIndex<Record>::appended(const std::vector<Record>& records, bool was_current) {
    if (!was_current) {
        valid_ = false;
        return;
    }
    // An id that is already known keeps its earlier position, since emplace does not overwrite;
    // the index stays one of first records.
    positions_.emplace(records.back().id, records.size() - 1);
    data_ = records.data();
    size_ = records.size();
}

// Call after the erase, with the position the record had before it. Patching walks all positions
// but avoids hashing every id again.
template <class Record>
void FirstIdIndex<Record>::erased(const std::vector<Record>& records, std::size_t at,
                                  const std::string& id, bool was_current) {
    if (!was_current) {
        valid_ = false;
        return;
    }
    // Records behind the gap moved up by one: with a, b, c at 0, 1, 2, erasing position 1 puts c
    // at 1. The entry of the erased record itself is settled below.
    for (auto& [key, position] : positions_) {
        if (position > at) --position;
    }
    const auto it = positions_.find(std::string_view(id));
    // If the entry points elsewhere, the erased record was a later duplicate and the first one
    // still stands. Otherwise the search can start at the gap, as no earlier record has this id:
    // [a, b, a] without its first record is [b, a], and a is found again at 1.
    if (it != positions_.end() && it->second == at) {
        // The erased record was the first with its id: the next one with it takes its place.
        std::size_t next = at;
        while (next < records.size() && records[next].id != id) ++next;
        if (next < records.size()) {
            it->second = next;
        } else {
            positions_.erase(it);
        }
    }
    data_ = records.data();
    size_ = records.size();
}

// The member templates are defined in this source file, so other files can link only against the
// record types instantiated here; a new record type needs its own line.
template class FirstIdIndex<Node>;
template class FirstIdIndex<Link>;

// Each step multiplies before mixing in the next part, so the order of the parts counts and a link
// and its reverse do not hash alike by construction.
std::size_t LinkEndsHash::operator()(const LinkEnds& ends) const {
    std::size_t h = 0;
    for (const std::string* part :
         {&ends.source_node_id, &ends.source_port, &ends.target_node_id, &ends.target_port})
        h = h * 1000003u ^ std::hash<std::string>{}(*part);
    return h;
}

LinkEnds LinkEnds::of(const Link& link) {
    return {link.source_node_id, link.source_port, link.target_node_id, link.target_port};
}

// Stores link ids rather than positions, so inserting or erasing other links does not disturb the
// entries.
void LinkEndIndex::index(const Link& link) const {
    by_node_[link.source_node_id].push_back(link.id);
    // A link from a node to itself is listed once under that node, not twice.
    if (link.target_node_id != link.source_node_id)
        by_node_[link.target_node_id].push_back(link.id);
    // Counted rather than flagged, because several links may join the same two ports.
    ++end_counts_[LinkEnds::of(link)];
}

// Exact counterpart of index(): it needs the link with the ends it was indexed under, so after a
// change of ends the old link must be passed, not the new one.
void LinkEndIndex::unindex(const Link& link) const {
    for (const std::string* end : {&link.source_node_id, &link.target_node_id}) {
        const auto ends = by_node_.find(*end);
        // For a link from a node to itself the first pass may already have removed the entry, so
        // the second finds nothing to do.
        if (ends == by_node_.end()) continue;
        std::erase(ends->second, link.id);
        // Empty lists are removed so that of_node answers null for a node whose last link went.
        if (ends->second.empty()) by_node_.erase(ends);
    }
    const auto count = end_counts_.find(LinkEnds::of(link));
    // With two links between the same ports the count falls from 2 to 1 and holds() still says
    // yes; only the last one removes the entry.
    if (count != end_counts_.end() && --count->second <= 0) end_counts_.erase(count);
}

void LinkEndIndex::rebuild(const std::vector<Link>& links) const {
    by_node_.clear();
    end_counts_.clear();
    for (const Link& link : links) index(link);
    data_ = links.data();
    size_ = links.size();
    valid_ = true;
}

// Null means that the node has no links. The result points into the index, so it must not be kept
// across an edit of the links or a rebuild.
const LinkEndIndex::Ids* LinkEndIndex::of_node(const std::vector<Link>& links,
                                               std::string_view node_id) const {
    if (!current(links)) rebuild(links);
    const auto found = by_node_.find(node_id);
    return found == by_node_.end() ? nullptr : &found->second;
}

bool LinkEndIndex::holds(const std::vector<Link>& links, const LinkEnds& ends) const {
    if (!current(links)) rebuild(links);
    return end_counts_.count(ends) > 0;
}

// Finishes an edit of the list: a patched index takes over the new address and size, while one
// that was already stale stays invalid until the next lookup rebuilds it.
void LinkEndIndex::settle(const std::vector<Link>& links, bool was_current) {
    if (!was_current) {
        valid_ = false;
        return;
    }
    data_ = links.data();
    size_ = links.size();
}

void LinkEndIndex::added(const std::vector<Link>& links, const Link& link, bool was_current) {
    // A stale index is not patched: it will be rebuilt from the whole list, which already contains
    // this link.
    if (was_current) index(link);
    settle(links, was_current);
}

void LinkEndIndex::removed(const std::vector<Link>& links, const Link& link, bool was_current) {
    if (was_current) unindex(link);
    settle(links, was_current);
}

// For a link overwritten at its own position: address and size of the list stay the same, so no
// settle() is needed. A stale index is left for the next rebuild.
void LinkEndIndex::replaced(const std::vector<Link>& links, const Link& before, const Link& after) {
    if (!current(links)) return;
    unindex(before);
    index(after);
}

ProjectState::ProjectState(QObject* parent) : QObject(parent) {}

void ProjectState::set_dirty(bool value) {
    // Listeners hear only real switches between clean and dirty, not every edit.
    if (dirty_ == value) return;
    dirty_ = value;
    emit dirty_changed(value);
}

// Announces an edit as a whole. Outside a batch the signals go out at once, so the project must
// already be in its final state when this is called.
void ProjectState::changed(bool mark_dirty) {
    if (mark_dirty) set_dirty(true);
    batch_changed_ = true;
    if (batch_depth_ == 0) flush();
}

// Records one changed record for records_changed. Outside a batch it flushes immediately, so
// methods that note several records, or note and then call changed(), open a ChangeBatch first.
void ProjectState::note(RecordKind record, ChangeKind change, std::string id, unsigned fields) {
    std::vector<RecordChange>& records = pending_.records;
    // Changes of one kind made one after another go into one entry.
    if (!records.empty() && records.back().record == record && records.back().change == change &&
        records.back().fields == fields) {
        // Only the last entry is considered, which keeps the order of events: three added nodes in
        // a row share one entry, but a link noted between them starts a new one.
        records.back().ids.push_back(std::move(id));
    } else {
        records.push_back(RecordChange{record, change, {std::move(id)}, fields});
    }
    if (batch_depth_ == 0) flush();
}

// Taken out before the signals go, so that an edit made by a listener announces itself anew.
void ProjectState::flush() {
    const ProjectChanges changes = std::exchange(pending_, ProjectChanges{});
    const bool coarse = std::exchange(batch_changed_, false);
    // The detailed signal goes before the coarse one. Either is left out when it has nothing to
    // tell, so closing an unused batch emits nothing.
    if (!changes.empty()) emit records_changed(changes);
    if (coarse) emit project_changed();
}

// Batches nest by depth: an edit that calls other edits inside its own batch still ends in one
// flush. A null state makes the batch do nothing.
ProjectState::ChangeBatch::ChangeBatch(ProjectState* state) : state_(state) {
    if (state_) ++state_->batch_depth_;
}

ProjectState::ChangeBatch::~ChangeBatch() {
    // Only the outermost batch flushes. As this runs in the destructor, early returns announce
    // their changes too.
    if (!state_ || --state_->batch_depth_ > 0) return;
    state_->flush();
}

// The lookups are invalidated along with the replaced lists, since their positions and ids
// describe the old project.
void ProjectState::new_project(const QString& name) {
    project = Project{};
    project.name = text(name);
    file_path.reset();
    node_index_.invalidate();
    link_index_.invalidate();
    link_ends_.invalidate();
    const ChangeBatch batch(this);
    // Changes noted earlier in a surrounding batch concern records of the project just replaced,
    // so they are thrown away and only the loaded flag is reported.
    pending_ = ProjectChanges{};
    pending_.loaded = true;
    set_dirty(false);
    changed(false);
}

// Takes the project over by value and resets the same state as new_project: lookups, pending notes
// and the dirty flag. A missing path means the project has no file yet.
void ProjectState::set_project(Project new_project, std::optional<QString> new_file_path) {
    project = std::move(new_project);
    file_path = std::move(new_file_path);
    node_index_.invalidate();
    link_index_.invalidate();
    link_ends_.invalidate();
    const ChangeBatch batch(this);
    pending_ = ProjectChanges{};
    pending_.loaded = true;
    set_dirty(false);
    changed(false);
}

// Brings the records of the held project into their current form in place. It neither marks the
// project dirty nor notes or signals anything, so listeners do not learn of it from here.
void ProjectState::migrate_loaded_records(const ModuleStore& store) {
    const LookupBatch batch;
    for (Node& node : project.nodes) {
        migrate_legacy_node_in_place(node);
        ensure_logic_enable_input_in_place(node, store);
    }
    Json* entries = annotation_list();
    if (!entries) return;
    for (Json& entry : *entries) {
        if (!entry.is_object()) continue;
        std::string id = annotation_entry_id(entry);
        if (id.empty()) id = new_uuid_text();
        // operator[] creates a null "id" where none was stored, which then fails the string test
        // and is filled in. An id of " a " is rewritten as "a", so that every object entry ends
        // with trimmed text as its id.
        const Json& stored = entry["id"];
        if (!stored.is_string() || stored.get_ref<const std::string&>() != id) entry["id"] = id;
    }
}

void ProjectState::set_project_name(const QString& name, bool mark_dirty) {
    const std::string trimmed = py::strip(text(name));
    // A blank name is refused, and an unchanged one neither marks the project dirty nor signals.
    if (trimmed.empty() || trimmed == project.name) return;
    project.name = trimmed;
    changed(mark_dirty);
}

// Reads the sheet list without writing it back. The result holds at least one name, and its active
// name is one of them, so callers may use front(). Names [" A ", "", "B"] with the stored active
// "C" give A and B, with A active. Repeated names are kept.
NormalizedSheets ProjectState::_normalized_sheet_names() const {
    NormalizedSheets sheets;
    const Json& meta = project.meta;
    if (meta.is_object()) {
        const auto it = meta.find(META_SHEET_NAMES);
        // One entry that is not text makes the whole list unusable, not just that entry; the
        // fallback below then applies.
        if (it != meta.end() && it->is_array() &&
            std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); })) {
            for (const Json& item : *it) {
                std::string name = py::strip(item.get_ref<const std::string&>());
                if (!name.empty()) sheets.names.push_back(std::move(name));
            }
        }
    }
    const std::string stored_active = trimmed_meta_text(meta, META_SHEET_NAME);
    // Without a usable list, the stored active name becomes the only sheet, or the default name
    // when that is empty too.
    if (sheets.names.empty())
        sheets.names.push_back(stored_active.empty() ? std::string(DEFAULT_SHEET_NAME)
                                                     : stored_active);
    sheets.active = contains(sheets.names, stored_active) ? stored_active : sheets.names.front();
    return sheets;
}

// Replaces meta with an object if it was anything else, so callers may index project.meta right
// after this call. Reporting the change is left to them.
void ProjectState::write_sheet_names(const std::vector<std::string>& names) {
    if (!project.meta.is_object()) project.meta = Json::object();
    Json list = Json::array();
    for (const std::string& name : names) list.push_back(name);
    project.meta[std::string(META_SHEET_NAMES)] = std::move(list);
}

// Renames a sheet in the list and on its nodes and annotations. An empty old name means the active
// sheet; a new name that already exists merges the two sheets under it.
void ProjectState::rename_sheet(const QString& old_name_arg, const QString& new_name_arg,
                                bool mark_dirty) {
    const std::string new_name = py::strip(text(new_name_arg));
    std::string old_name = py::strip(text(old_name_arg));
    if (new_name.empty()) return;
    NormalizedSheets sheets = _normalized_sheet_names();
    if (old_name.empty()) old_name = sheets.active;
    if (old_name == new_name) return;

    std::vector<std::string>& names = sheets.names;
    if (contains(names, old_name)) {
        if (contains(names, new_name)) {
            // Merge: the new name is already listed, so the old one just goes, and its nodes and
            // annotations join the existing sheet below.
            std::erase(names, old_name);
        } else {
            // A name listed twice is renamed once; its later copies would name an empty sheet.
            auto first = std::find(names.begin(), names.end(), old_name);
            *first = new_name;
            // [A, B, A] with A renamed to C becomes [C, B].
            names.erase(std::remove(first + 1, names.end(), old_name), names.end());
        }
    } else if (!contains(names, new_name)) {
        // The old name was not listed, but nodes may still carry it; the new name is listed so
        // that they have a sheet.
        names.push_back(new_name);
    }

    const ChangeBatch batch(this);
    for (Node& node : project.nodes) {
        if (node_sheet_name(node) == old_name) {
            node.sheet_name = new_name;
            note(RecordKind::node, ChangeKind::changed, node.id,
                 static_cast<unsigned>(NodeField::sheet));
        }
    }
    if (Json* entries = annotation_list(); entries && !entries->empty()) {
        for (Json& entry : *entries) {
            if (!entry.is_object()) continue;
            const auto it = entry.find("sheet");
            // Only entries that name the sheet explicitly and exactly follow; unlike a node, an
            // annotation without a sheet is not counted to the default one.
            if (it != entry.end() && it->is_string() &&
                it->get_ref<const std::string&>() == old_name) {
                *it = new_name;
                note(RecordKind::annotation, ChangeKind::changed, annotation_entry_id(entry),
                     static_cast<unsigned>(AnnotationField::other));
            }
        }
    }
    write_sheet_names(names);
    // Compared with the active name read before the rename; without this the stored active name
    // would point to a sheet that no longer exists.
    if (old_name == sheets.active) project.meta[std::string(META_SHEET_NAME)] = new_name;
    pending_.sheets = true;
    changed(mark_dirty);
}

// Names the sheet one above the highest number in use, leaving gaps unfilled: List_2 and List_07
// lead to List_8, and no numbered sheet leads to List_1. The new sheet becomes the active one.
QString ProjectState::add_new_sheet(bool mark_dirty) {
    NormalizedSheets sheets = _normalized_sheet_names();
    // Numbers are compared and counted on their digit text, so no name overflows them.
    std::string n = "1";
    constexpr std::string_view prefix = "List_";
    for (const std::string& name : sheets.names) {
        // The bare prefix without a number is skipped as well, so rest is never empty.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        if (!py::is_ascii_digits(rest)) continue;
        const std::string next = py::decimal_increment(without_leading_zeros(rest));
        if (decimal_less(n, next)) n = next;
    }
    std::string name = std::string(prefix) + n;
    while (contains(sheets.names, name)) {
        n = py::decimal_increment(n);
        name = std::string(prefix) + n;
    }
    sheets.names.push_back(name);
    write_sheet_names(sheets.names);
    // Must follow write_sheet_names, which makes sure that meta is an object.
    project.meta[std::string(META_SHEET_NAME)] = name;
    const ChangeBatch batch(this);
    pending_.sheets = true;
    changed(mark_dirty);
    return qtext(name);
}

// Removes a sheet with its nodes, their links and its annotations. Returns false and changes
// nothing when the sheet is not listed or is the only one; an empty name means the default sheet.
bool ProjectState::remove_sheet(const QString& sheet_name, bool mark_dirty) {
    std::string name = py::strip(text(sheet_name));
    if (name.empty()) name = std::string(DEFAULT_SHEET_NAME);
    NormalizedSheets sheets = _normalized_sheet_names();
    // Copies of a name are counted once: [A, A] is a single sheet, and erasing A from it would
    // leave the list empty and front() below without an element.
    std::vector<std::string> distinct;
    for (const std::string& listed : sheets.names) {
        if (!contains(distinct, listed)) distinct.push_back(listed);
    }
    if (!contains(sheets.names, name) || distinct.size() <= 1) return false;

    const ChangeBatch batch(this);
    std::unordered_set<std::string> dropped;
    // The set answers the link test quickly; this list keeps the order of the nodes for the notes,
    // with each id once.
    std::vector<std::string> dropped_order;
    std::vector<Node> kept;
    kept.reserve(project.nodes.size());
    for (Node& node : project.nodes) {
        if (node_sheet_name(node) == name) {
            if (dropped.insert(node.id).second) dropped_order.push_back(node.id);
        } else {
            kept.push_back(std::move(node));
        }
    }
    project.nodes = std::move(kept);
    // A link goes when either end is on the removed sheet, so links between sheets are dropped
    // too. The open batch holds the notes back, so no listener sees the list half erased.
    std::erase_if(project.links, [&](const Link& link) {
        const bool goes = dropped.count(link.source_node_id) || dropped.count(link.target_node_id);
        if (goes) note(RecordKind::link, ChangeKind::removed, link.id);
        return goes;
    });
    for (std::string& id : dropped_order)
        note(RecordKind::node, ChangeKind::removed, std::move(id));
    node_index_.invalidate();
    link_index_.invalidate();
    link_ends_.invalidate();

    std::erase(sheets.names, name);
    write_sheet_names(sheets.names);
    // If the active sheet went, the first remaining one takes over.
    const std::string active = sheets.active == name ? sheets.names.front() : sheets.active;
    project.meta[std::string(META_SHEET_NAME)] = active;
    if (Json* entries = annotation_list(); entries && !entries->empty()) {
        Json remaining = Json::array();
        for (Json& entry : *entries) {
            const bool on_sheet = entry.is_object() && entry.contains("sheet") &&
                                  entry["sheet"].is_string() &&
                                  entry["sheet"].get_ref<const std::string&>() == name;
            if (on_sheet) {
                note(RecordKind::annotation, ChangeKind::removed, annotation_entry_id(entry));
            } else {
                remaining.push_back(std::move(entry));
            }
        }
        *entries = std::move(remaining);
    }
    pending_.sheets = true;
    changed(mark_dirty);
    return true;
}

// Null when there is no usable list; reading does not create one. Writers that need a list call
// ensure_annotation_list() instead.
Json* ProjectState::annotation_list() {
    if (!project.meta.is_object()) return nullptr;
    const auto it = project.meta.find(META_CANVAS_ANNOTATIONS);
    return it != project.meta.end() && it->is_array() ? &*it : nullptr;
}

const Json* ProjectState::annotation_list() const {
    if (!project.meta.is_object()) return nullptr;
    const auto it = project.meta.find(META_CANVAS_ANNOTATIONS);
    return it != project.meta.end() && it->is_array() ? &*it : nullptr;
}

// Replaces meta or the stored value when it has the wrong type, so the result is an array inside
// project.meta that can be appended to directly.
Json& ProjectState::ensure_annotation_list() {
    if (!project.meta.is_object()) project.meta = Json::object();
    Json& list = project.meta[std::string(META_CANVAS_ANNOTATIONS)];
    if (!list.is_array()) list = Json::array();
    return list;
}

std::string ProjectState::append_canvas_annotation(const Json& entry) {
    Json copy = entry.is_object() ? entry : Json::object();
    const auto it = copy.find("id");
    // Only a missing, null or empty id is replaced; a number is kept as it is stored and returned
    // in its text form.
    const bool no_id = it == copy.end() || it->is_null() ||
                       (it->is_string() && it->get_ref<const std::string&>().empty());
    if (no_id) copy["id"] = new_uuid_text();
    const Json& id = copy["id"];
    // Both texts are taken before copy is moved into the list, as id refers into copy.
    std::string id_text = id.is_string() ? id.get<std::string>() : py::text_form(id);
    std::string noted_id = annotation_entry_id(copy);
    ensure_annotation_list().push_back(std::move(copy));
    // Annotation edits note a record without calling changed(), so on their own they emit
    // records_changed but not project_changed.
    set_dirty(true);
    note(RecordKind::annotation, ChangeKind::added, std::move(noted_id));
    return id_text;
}

// Merges the given keys into the first entry with this id and leaves its other keys alone;
// upsert_canvas_annotation replaces the entry whole.
void ProjectState::update_canvas_annotation(const std::string& annotation_id, const Json& updates) {
    const std::string wanted = py::strip(annotation_id);
    Json* entries = annotation_list();
    if (wanted.empty() || !entries) return;
    for (Json& entry : *entries) {
        if (!entry.is_object() || annotation_entry_id(entry) != wanted) continue;
        if (updates.is_object()) {
            for (const auto& [key, value] : updates.items()) entry[key] = value;
        }
        set_dirty(true);
        // An empty update has no fields to report, though the project is marked dirty all the
        // same.
        if (const unsigned fields = annotation_update_fields(updates))
            note(RecordKind::annotation, ChangeKind::changed, wanted, fields);
        return;
    }
}

// Removes every entry with this id, not just the first, and reports the id once. Entries that are
// not objects are carried over unchanged.
bool ProjectState::remove_canvas_annotation(const std::string& annotation_id) {
    const std::string wanted = py::strip(annotation_id);
    Json* entries = annotation_list();
    if (wanted.empty() || !entries) return false;
    Json remaining = Json::array();
    bool removed = false;
    for (Json& entry : *entries) {
        if (entry.is_object() && annotation_entry_id(entry) == wanted) {
            removed = true;
        } else {
            remaining.push_back(std::move(entry));
        }
    }
    *entries = std::move(remaining);
    if (removed) {
        set_dirty(true);
        note(RecordKind::annotation, ChangeKind::removed, wanted);
    }
    return removed;
}

// Returns a copy, so changing it does not change the project.
std::optional<Json> ProjectState::get_canvas_annotation(const std::string& annotation_id) const {
    const std::string wanted = py::strip(annotation_id);
    const Json* entries = annotation_list();
    if (wanted.empty() || !entries) return std::nullopt;
    for (const Json& entry : *entries) {
        if (entry.is_object() && annotation_entry_id(entry) == wanted) return entry;
    }
    return std::nullopt;
}

// Stores the entry under its trimmed text id, made up if empty. A first entry with that id is
// replaced at its place in the list; otherwise the entry goes to the end.
std::string ProjectState::upsert_canvas_annotation(const Json& entry) {
    Json copy = entry.is_object() ? entry : Json::object();
    std::string id = annotation_entry_id(copy);
    if (id.empty()) id = new_uuid_text();
    copy["id"] = id;
    Json& entries = ensure_annotation_list();
    bool replaced = false;
    for (Json& existing : entries) {
        if (existing.is_object() && annotation_entry_id(existing) == id) {
            existing = std::move(copy);
            replaced = true;
            break;
        }
    }
    // copy has been moved from if a match was found, so it may be used here only when nothing was
    // replaced.
    if (!replaced) entries.push_back(std::move(copy));
    set_dirty(true);
    note(RecordKind::annotation, replaced ? ChangeKind::changed : ChangeKind::added, id);
    return id;
}

// Activates a sheet and lists it first if it is new. Without mark_dirty the choice is stored
// silently, with no signal at all.
void ProjectState::set_active_sheet_name(const QString& sheet_name, bool mark_dirty) {
    const std::string name = py::strip(text(sheet_name));
    if (name.empty()) return;
    NormalizedSheets sheets = _normalized_sheet_names();
    if (!contains(sheets.names, name)) {
        sheets.names.push_back(name);
        write_sheet_names(sheets.names);
    }
    // Both tests are needed: when nothing valid is stored, the first sheet counts as active by
    // fallback, and choosing it must still write it down.
    if (sheets.active == name && trimmed_meta_text(project.meta, META_SHEET_NAME) == name) return;
    if (!project.meta.is_object()) project.meta = Json::object();
    project.meta[std::string(META_SHEET_NAME)] = name;
    if (!mark_dirty) return;
    const ChangeBatch batch(this);
    pending_.sheets = true;
    changed(true);
}

void ProjectState::add_node(const Node& node) { add_nodes({node}); }

void ProjectState::add_nodes(const std::vector<Node>& nodes) {
    const ChangeBatch batch(this);
    for (const Node& node : nodes) {
        // Read before each push_back, which may move the storage; this way the index is extended
        // record by record instead of rebuilt.
        const bool was_current = node_index_.current(project.nodes);
        project.nodes.push_back(node);
        node_index_.appended(project.nodes, was_current);
        note(RecordKind::node, ChangeKind::added, node.id);
    }
    changed(true);
}

// Removes the node and every link with an end on it, and hands the node back. An unknown id
// changes nothing.
std::optional<Node> ProjectState::remove_node(std::string_view node_id) {
    const auto at = node_index_.find(project.nodes, node_id);
    if (!at) return std::nullopt;
    // Moved out first because the id is needed after the erase; node_id may be a view into the
    // very record that goes.
    Node removed = std::move(project.nodes[*at]);
    const bool was_current = node_index_.current(project.nodes);
    project.nodes.erase(project.nodes.begin() + static_cast<std::ptrdiff_t>(*at));
    node_index_.erased(project.nodes, *at, removed.id, was_current);
    // Opened before the links are filtered: otherwise the first note would flush and let listeners
    // look at the list in the middle of erase_if.
    const ChangeBatch batch(this);
    const std::size_t before = project.links.size();
    std::erase_if(project.links, [&](const Link& link) {
        const bool goes = link.source_node_id == removed.id || link.target_node_id == removed.id;
        if (goes) note(RecordKind::link, ChangeKind::removed, link.id);
        return goes;
    });
    // Most index work is saved for a node without links: an untouched list keeps both link
    // lookups.
    if (project.links.size() != before) {
        link_index_.invalidate();
        link_ends_.invalidate();
    }
    note(RecordKind::node, ChangeKind::removed, removed.id);
    changed(true);
    return removed;
}

std::vector<Node> ProjectState::remove_nodes(const std::unordered_set<std::string>& node_ids) {
    std::vector<Node> removed;
    // Checked up front so that a call that matches no node leaves the project clean and silent.
    if (std::none_of(project.nodes.begin(), project.nodes.end(),
                     [&](const Node& node) { return node_ids.count(node.id) > 0; }))
        return removed;
    const ChangeBatch batch(this);
    std::vector<Node> kept;
    kept.reserve(project.nodes.size());
    for (Node& node : project.nodes) {
        if (node_ids.count(node.id)) {
            removed.push_back(std::move(node));
        } else {
            kept.push_back(std::move(node));
        }
    }
    project.nodes = std::move(kept);
    std::erase_if(project.links, [&](const Link& link) {
        const bool goes =
            node_ids.count(link.source_node_id) || node_ids.count(link.target_node_id);
        if (goes) note(RecordKind::link, ChangeKind::removed, link.id);
        return goes;
    });
    // Uses the moved-out nodes, since project.nodes holds only the kept ones by now; links are
    // noted before nodes.
    for (const Node& node : removed) note(RecordKind::node, ChangeKind::removed, node.id);
    node_index_.invalidate();
    link_index_.invalidate();
    link_ends_.invalidate();
    changed(true);
    return removed;
}

void ProjectState::update_node_position(std::string_view node_id, double x, double y) {
    const auto at = node_index_.find(project.nodes, node_id);
    if (!at) return;
    project.nodes[*at].x = x;
    project.nodes[*at].y = y;
    const ChangeBatch batch(this);
    note(RecordKind::node, ChangeKind::changed, project.nodes[*at].id,
         static_cast<unsigned>(NodeField::position));
    changed(true);
}

// The pointer leads into project.nodes and may dangle once nodes are added, removed or replaced.
// Copy the node if it is needed beyond that.
const Node* ProjectState::get_node(std::string_view node_id) const {
    const auto at = node_index_.find(project.nodes, node_id);
    return at ? &project.nodes[*at] : nullptr;
}

// Overwrites the stored node with the same id; an unknown id is ignored rather than added. Links
// are not adjusted to changed ports here, which is what update_node is for.
void ProjectState::set_node(const Node& node) {
    const auto at = node_index_.find(project.nodes, node.id);
    if (!at) return;
    // Compared before the assignment, while the old state still exists. With no difference no
    // record is noted, but the project is still marked changed.
    const unsigned fields = changed_fields(project.nodes[*at], node);
    project.nodes[*at] = node;
    const ChangeBatch batch(this);
    if (fields) note(RecordKind::node, ChangeKind::changed, node.id, fields);
    changed(true);
}

// Stores the node and lets its links follow its ports. With inputs [a, b] changed to [a, c], a
// link to b moves to c; with [a] alone it is dropped. The dropped links are returned with the
// positions they had before, which insert_links_at accepts.
std::vector<PlacedLink> ProjectState::update_node(const Node& node, bool from_library_template) {
    const Node* stored = get_node(node.id);
    if (!stored) return {};
    // A copy, because set_node overwrites the record that stored points to.
    const Node previous = *stored;
    const ChangeBatch batch(this);
    // A node from a library template brings its own port settings, which are taken as given;
    // otherwise settings follow renamed ports.
    set_node(from_library_template ? node : with_remapped_port_metadata(previous, node));
    std::vector<const Link*> own;
    // The loop only looks links up by id and edits none, so the list of ids and the collected
    // pointers stay valid until set_links.
    if (const std::vector<std::string>* ids = links_of_node(node.id)) {
        for (const std::string& id : *ids) {
            if (const Link* link = get_link(id)) own.push_back(link);
        }
    }
    std::optional<LinkRewire> rewire =
        rewire_links_on_port_change(project.links, own, &previous, *get_node(node.id));
    if (!rewire) return {};
    set_links(std::move(rewire->links));
    return std::move(rewire->dropped);
}

void ProjectState::add_link(const Link& link) { add_links({link}); }

void ProjectState::add_links(const std::vector<Link>& links) {
    const ChangeBatch batch(this);
    for (const Link& link : links) {
        // Each lookup has its own currency: one may be stale while the other is not, so both are
        // asked before the push.
        const bool was_current = link_index_.current(project.links);
        const bool ends_current = link_ends_.current(project.links);
        project.links.push_back(link);
        link_index_.appended(project.links, was_current);
        link_ends_.added(project.links, link, ends_current);
        note(RecordKind::link, ChangeKind::added, link.id);
    }
    changed(true);
}

const Link* ProjectState::get_link(std::string_view link_id) const {
    const auto at = link_index_.find(project.links, link_id);
    return at ? &project.links[*at] : nullptr;
}

void ProjectState::set_link(const Link& link) {
    const auto at = link_index_.find(project.links, link.id);
    if (!at) return;
    const unsigned fields = changed_fields(project.links[*at], link);
    // Must come before the assignment below, which overwrites the old ends that have to be taken
    // out of the index. A change of commented alone does not concern it.
    if (fields & static_cast<unsigned>(LinkField::ends))
        link_ends_.replaced(project.links, project.links[*at], link);
    project.links[*at] = link;
    const ChangeBatch batch(this);
    if (fields) note(RecordKind::link, ChangeKind::changed, link.id, fields);
    changed(true);
}

// Patches both link lookups instead of invalidating them, so removing a single link does not force
// a rebuild.
std::optional<Link> ProjectState::remove_link(std::string_view link_id) {
    const auto at = link_index_.find(project.links, link_id);
    if (!at) return std::nullopt;
    Link removed = std::move(project.links[*at]);
    const bool was_current = link_index_.current(project.links);
    const bool ends_current = link_ends_.current(project.links);
    project.links.erase(project.links.begin() + static_cast<std::ptrdiff_t>(*at));
    link_index_.erased(project.links, *at, removed.id, was_current);
    link_ends_.removed(project.links, removed, ends_current);
    const ChangeBatch batch(this);
    note(RecordKind::link, ChangeKind::removed, removed.id);
    changed(true);
    return removed;
}

// Replaces the whole list and works out the notes by comparing old and new by id. A mere change of
// order gives no record notes, but the project still counts as changed.
void ProjectState::set_links(std::vector<Link> links) {
    const ChangeBatch batch(this);
    // The first link of each id before and after tells what went, came and changed.
    std::unordered_map<std::string_view, const Link*> before;
    // The keys are views into the ids of the two lists, so neither list may be altered until the
    // comparison is done.
    before.reserve(project.links.size());
    for (const Link& link : project.links) before.emplace(link.id, &link);
    std::unordered_map<std::string_view, const Link*> after;
    after.reserve(links.size());
    for (const Link& link : links) after.emplace(link.id, &link);
    for (const Link& link : project.links) {
        // The pointer test lets only the first of several links with one id be noted, so an id is
        // not reported twice.
        if (!after.count(link.id) && before.at(link.id) == &link)
            note(RecordKind::link, ChangeKind::removed, link.id);
    }
    for (const Link& link : links) {
        if (after.at(link.id) != &link) continue;
        const auto old = before.find(link.id);
        if (old == before.end()) {
            note(RecordKind::link, ChangeKind::added, link.id);
        } else if (const unsigned fields = changed_fields(*old->second, link)) {
            note(RecordKind::link, ChangeKind::changed, link.id, fields);
        }
    }
    project.links = std::move(links);
    link_index_.invalidate();
    link_ends_.invalidate();
    changed(true);
}

// Null when the node has no links; the result is valid only until the links are next edited.
const std::vector<std::string>* ProjectState::links_of_node(std::string_view node_id) const {
    return link_ends_.of_node(project.links, node_id);
}

bool ProjectState::holds_link_between(const LinkEnds& ends) const {
    return link_ends_.holds(project.links, ends);
}

// Puts links back at given positions, such as those dropped by update_node, and returns the ones
// it inserted, ordered by position. Links whose id is already held are skipped.
std::vector<Link> ProjectState::insert_links_at(const std::vector<PlacedLink>& links) {
    std::unordered_set<std::string> held;
    held.reserve(project.links.size());
    for (const Link& link : project.links) held.insert(link.id);
    std::vector<const PlacedLink*> missing;
    for (const PlacedLink& placed : links) {
        // insert also registers the new id, so a link given twice is taken once.
        if (held.insert(placed.link.id).second) missing.push_back(&placed);
    }
    if (missing.empty()) return {};
    // Stable, so links meant for the same position keep the order in which they were given.
    std::stable_sort(missing.begin(), missing.end(),
                     [](const PlacedLink* a, const PlacedLink* b) { return a->index < b->index; });
    // Inserting one by one in order of position, in one pass.
    std::vector<Link> merged;
    merged.reserve(project.links.size() + missing.size());
    std::vector<Link> inserted;
    auto next = project.links.begin();
    for (const PlacedLink* placed : missing) {
        // The index is a position in the merged list: for [A, D] with B at 1 and C at 2, A is
        // taken over, then B and C follow and D comes last. An index beyond the end puts the link
        // at the end.
        while (merged.size() < placed->index && next != project.links.end())
            merged.push_back(std::move(*next++));
        merged.push_back(placed->link);
        inserted.push_back(placed->link);
    }
    std::move(next, project.links.end(), std::back_inserter(merged));
    set_links(std::move(merged));
    return inserted;
}

}  // namespace orvs
