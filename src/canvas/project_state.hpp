#pragma once

// The live document of one open project: the project record the canvas shows and edits, the path
// of its file and the unsaved flag. Every edit the editor makes goes through these operations;
// each says whether it marks the document unsaved and whether it announces the change.

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blocks/module_store.hpp"
#include "canvas/port_remap.hpp"
#include "models/project.hpp"

namespace orvs {

inline constexpr std::string_view META_SHEET_NAMES = "sheet_names";
inline constexpr std::string_view META_SHEET_NAME = "sheet_name";
inline constexpr std::string_view META_CANVAS_ANNOTATIONS = limits::ANNOTATIONS_META_KEY;

// A block's sheet: its sheet_name trimmed, blank counting as "List_1".
std::string node_sheet_name(const Node& node);

// An annotation entry's "id" as trimmed text ("" when it has none).
std::string annotation_entry_id(const Json& entry);

// The two ends of a link: source block and output, target block and input.
struct LinkEnds {
    std::string source_node_id;
    std::string source_port;
    std::string target_node_id;
    std::string target_port;
    bool operator==(const LinkEnds&) const = default;
    static LinkEnds of(const Link& link);
};
struct LinkEndsHash {
    std::size_t operator()(const LinkEnds& ends) const;
};

// The fields of a record an announcement says changed, as bits.
enum class NodeField : unsigned {
    position = 1u << 0,
    title = 1u << 1,
    block_type = 1u << 2,
    params = 1u << 3,
    ports = 1u << 4,          // the input and output names
    port_settings = 1u << 5,  // aliases, log flags, port types, store-in-DB
    code = 1u << 6,
    locked = 1u << 7,
    commented = 1u << 8,
    library_source = 1u << 9,
    sheet = 1u << 10,
};
enum class LinkField : unsigned { ends = 1u << 0, commented = 1u << 1 };
enum class AnnotationField : unsigned { geometry = 1u << 0, text = 1u << 1, other = 1u << 2 };
inline constexpr unsigned EVERY_FIELD = ~0u;

unsigned changed_fields(const Node& before, const Node& after);
unsigned changed_fields(const Link& before, const Link& after);
// The fields an update map of an annotation entry names.
unsigned annotation_update_fields(const Json& updates);

enum class RecordKind { node, link, annotation };
enum class ChangeKind { added, removed, changed };

// Records of one kind added, removed or changed, with the fields that changed (every field for
// an added or removed record).
struct RecordChange {
    RecordKind record = RecordKind::node;
    ChangeKind change = ChangeKind::changed;
    std::vector<std::string> ids;
    unsigned fields = EVERY_FIELD;

    bool has(NodeField field) const { return (fields & static_cast<unsigned>(field)) != 0; }
    bool has(LinkField field) const { return (fields & static_cast<unsigned>(field)) != 0; }
    bool has(AnnotationField field) const { return (fields & static_cast<unsigned>(field)) != 0; }
};

// What one announcement of the document says: the record changes in the order they were made,
// whether the sheets changed, and whether the whole project was replaced.
struct ProjectChanges {
    std::vector<RecordChange> records;
    bool sheets = false;
    bool loaded = false;

    bool empty() const { return records.empty() && !sheets && !loaded; }
};

struct NormalizedSheets {
    std::vector<std::string> names;
    std::string active;
};

// Looks texts up by their view, so that a lookup needs no copy of the key.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Position of the first record with each id. Edits made through ProjectState keep it in step;
// an edit made directly on the record list is noticed when the list's storage or length changed,
// and a lookup whose answer does not hold is checked against the list itself.
template <class Record>
class FirstIdIndex {
public:
    std::optional<std::size_t> find(const std::vector<Record>& records, std::string_view id) const;
    // Whether the index describes the list as it is now.
    bool current(const std::vector<Record>& records) const {
        return valid_ && records.data() == data_ && records.size() == size_;
    }
    // After a push_back; was_current is current() taken just before it.
    void appended(const std::vector<Record>& records, bool was_current);
    // After erasing the record at position at, which had this id.
    void erased(const std::vector<Record>& records, std::size_t at, const std::string& id,
                bool was_current);
    void invalidate() { valid_ = false; }

private:
    void rebuild(const std::vector<Record>& records) const;

    mutable std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> positions_;
    mutable const Record* data_ = nullptr;
    mutable std::size_t size_ = 0;
    mutable bool valid_ = false;
};

// The ids of the links that end on each block, and how many links join each pair of ports. Kept
// in step by the link operations; an edit made directly on the link list is noticed when the
// list's storage or length changed.
class LinkEndIndex {
public:
    using Ids = std::vector<std::string>;
    // Null when no link ends on the block.
    const Ids* of_node(const std::vector<Link>& links, std::string_view node_id) const;
    bool holds(const std::vector<Link>& links, const LinkEnds& ends) const;
    bool current(const std::vector<Link>& links) const {
        return valid_ && links.data() == data_ && links.size() == size_;
    }
    // After a push_back or an erase of that link; was_current is current() taken just before.
    void added(const std::vector<Link>& links, const Link& link, bool was_current);
    void removed(const std::vector<Link>& links, const Link& link, bool was_current);
    // After a link was replaced in place.
    void replaced(const std::vector<Link>& links, const Link& before, const Link& after);
    void invalidate() { valid_ = false; }

private:
    void rebuild(const std::vector<Link>& links) const;
    void index(const Link& link) const;
    void unindex(const Link& link) const;
    void settle(const std::vector<Link>& links, bool was_current);

    mutable std::unordered_map<std::string, Ids, TextHash, std::equal_to<>> by_node_;
    mutable std::unordered_map<LinkEnds, int, LinkEndsHash> end_counts_;
    mutable const Link* data_ = nullptr;
    mutable std::size_t size_ = 0;
    mutable bool valid_ = false;
};

class ProjectState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dirty READ dirty NOTIFY dirty_changed)

public:
    explicit ProjectState(QObject* parent = nullptr);

    // May be replaced wholesale by the window, which then marks the document itself.
    Project project;
    std::optional<QString> file_path;

    bool dirty() const { return dirty_; }
    void set_dirty(bool value);

    void new_project(const QString& name = QString::fromUtf8(DEFAULT_PROJECT_NAME.data(),
                                                             DEFAULT_PROJECT_NAME.size()));
    void set_project(Project project, std::optional<QString> file_path = std::nullopt);
    // Brings blocks saved by older versions up to date (their old parameters, the enable input
    // of logic blocks) and gives every annotation entry its id as trimmed text, in place. Part of
    // loading, before the document is shown: it announces nothing and leaves the unsaved flag.
    void migrate_loaded_records(const ModuleStore& store);
    void set_project_name(const QString& name, bool mark_dirty = true);

    void rename_sheet(const QString& old_name, const QString& new_name, bool mark_dirty = true);
    QString add_new_sheet(bool mark_dirty = true);
    bool remove_sheet(const QString& sheet_name, bool mark_dirty = true);

    std::string append_canvas_annotation(const Json& entry);
    void update_canvas_annotation(const std::string& annotation_id, const Json& updates);
    bool remove_canvas_annotation(const std::string& annotation_id);
    std::optional<Json> get_canvas_annotation(const std::string& annotation_id) const;
    std::string upsert_canvas_annotation(const Json& entry);

    void set_active_sheet_name(const QString& sheet_name, bool mark_dirty = false);

    void add_node(const Node& node);
    void add_nodes(const std::vector<Node>& nodes);
    std::optional<Node> remove_node(std::string_view node_id);
    std::vector<Node> remove_nodes(const std::unordered_set<std::string>& node_ids);
    void update_node_position(std::string_view node_id, double x, double y);
    // The first node with that id, or nullptr; valid until the project changes.
    const Node* get_node(std::string_view node_id) const;
    void set_node(const Node& node);
    // Every edit of a block: its port settings and links follow ports renamed in place (port
    // settings not for a library template, which brings its own), and links to a port that is
    // gone go. Gives the links dropped with their positions before; nothing for an unknown id.
    std::vector<PlacedLink> update_node(const Node& node, bool from_library_template = false);

    void add_link(const Link& link);
    void add_links(const std::vector<Link>& links);
    const Link* get_link(std::string_view link_id) const;
    void set_link(const Link& link);
    std::optional<Link> remove_link(std::string_view link_id);
    // The whole link list at once.
    void set_links(std::vector<Link> links);
    // The ids of the links that end on the block, or null when none does.
    const std::vector<std::string>* links_of_node(std::string_view node_id) const;
    // Whether a link joins exactly these ports.
    bool holds_link_between(const LinkEnds& ends) const;
    // Puts back each link whose id the project does not hold, at its position (at the end when
    // the list is shorter), in order of position; returns the links put back.
    std::vector<Link> insert_links_at(const std::vector<PlacedLink>& links);

    // The sheet list and active sheet as the sheet operations read them from meta.
    NormalizedSheets _normalized_sheet_names() const;

    // Edits made during its life announce themselves once, when the outermost one ends: the
    // record changes first, then project_changed.
    class ChangeBatch {
    public:
        explicit ChangeBatch(ProjectState* state);
        ~ChangeBatch();
        ChangeBatch(const ChangeBatch&) = delete;
        ChangeBatch& operator=(const ChangeBatch&) = delete;

    private:
        QPointer<ProjectState> state_;
    };

signals:
    void project_changed();
    void dirty_changed(bool dirty);
    // The records that changed, once per edit or batch of edits.
    void records_changed(const orvs::ProjectChanges& changes);

private:
    void changed(bool mark_dirty);
    void note(RecordKind record, ChangeKind change, std::string id, unsigned fields = EVERY_FIELD);
    void flush();
    Json* annotation_list();
    const Json* annotation_list() const;
    Json& ensure_annotation_list();
    void write_sheet_names(const std::vector<std::string>& names);

    bool dirty_ = false;
    int batch_depth_ = 0;
    bool batch_changed_ = false;
    ProjectChanges pending_;
    FirstIdIndex<Node> node_index_;
    FirstIdIndex<Link> link_index_;
    LinkEndIndex link_ends_;
};

}  // namespace orvs

Q_DECLARE_METATYPE(orvs::ProjectChanges)
