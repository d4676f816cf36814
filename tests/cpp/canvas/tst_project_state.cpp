// The document state: sheet operations, block, link and annotation operations, the unsaved
// flag and the order of its two signals.

#include <QSignalSpy>
#include <QUuid>
#include <QtTest>
#include <algorithm>

#include "canvas/project_state.hpp"
#include "canvas_test_support.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"

using namespace orvs;
using orvs::testing::changes_text;
using orvs::testing::make_link;
using orvs::testing::make_node;

namespace {

// Checks the document state by running single operations on small projects and comparing both the
// resulting records and the exact sequence of signals. The recorder turns each signal into a word
// of one text, so order and count are tested together. Most cases are table rows: a compact text
// describes the project and the operation, helpers build the records, and other helpers write the
// result back as text. A recorder has to be attached after the project is loaded, or the load
// would appear in its text. Later tests cover lookups after direct edits, annotations and grouped
// changes.
class SignalRecorder {
public:
    // The connected functions keep the address of this recorder, so it must stay in place and
    // alive while the state can still emit. The tests declare it after the state.
    explicit SignalRecorder(ProjectState& state) {
        // The connections are direct, as everything runs in one thread, so the words stand in the
        // order in which the signals were emitted.
        QObject::connect(&state, &ProjectState::dirty_changed, &state, [this](bool value) {
            events << QStringLiteral("dirty:%1").arg(value ? "true" : "false");
        });
        // The changed records are written inside brackets, for example "records[node+ d]", which
        // keeps several changes in one signal apart from several signals.
        QObject::connect(&state, &ProjectState::records_changed, &state,
                         [this](const ProjectChanges& changes) {
                             events << "records[" + changes_text(changes) + "]";
                         });
        QObject::connect(&state, &ProjectState::project_changed, &state,
                         [this] { events << QStringLiteral("changed"); });
    }
    QString joined() const { return events.join(' '); }
    // Open to the tests, which clear it between two phases or count the entries of one kind.
    QStringList events;
};

// "a:List_1,b:B" gives blocks a and b on those sheets (a blank sheet after the colon stays).
std::vector<Node> nodes_from(const QString& listing) {
    std::vector<Node> nodes;
    // Empty parts are skipped, so an empty text gives no blocks instead of one without an id.
    for (const QString& part : listing.split(',', Qt::SkipEmptyParts)) {
        const QStringList fields = part.split(':');
        // Without a colon the sheet name is empty, as in "a,b,c". A blank after the colon is kept,
        // so "a: " gives a block whose sheet name is one blank.
        nodes.push_back(make_node(fields[0].toStdString(), 0, 0, {"in_1"}, {"out_1"},
                                  fields.value(1).toStdString()));
    }
    return nodes;
}

// "ab:a>b" gives link ab from a to b.
std::vector<Link> links_from(const QString& listing) {
    std::vector<Link> links;
    for (const QString& part : listing.split(',', Qt::SkipEmptyParts)) {
        // Splits at the colon and at the arrow, so "ab:a>b" gives ab, a and b. All three parts
        // must be there, since they are read without a check.
        const QStringList fields = part.split(QRegularExpression("[:>]"));
        links.push_back(
            make_link(fields[0].toStdString(), fields[1].toStdString(), fields[2].toStdString()));
    }
    return links;
}

// Lists the blocks in project order as "a:A,b:B", so a block that was dropped, moved in the list
// or left on the wrong sheet changes the text.
QString node_sheets(const Project& project) {
    QStringList parts;
    for (const Node& node : project.nodes)
        parts << QString::fromStdString(node.id + ":" + node.sheet_name);
    return parts.join(',');
}

// Repeated ids are written as often as they occur, in list order.
QString link_ids(const Project& project) {
    QStringList parts;
    for (const Link& link : project.links) parts << QString::fromStdString(link.id);
    return parts.join(',');
}

QString meta_text(const Json& meta, const char* key) {
    // The word "missing" has no quotes, so it cannot be mistaken for a stored text, which is
    // written as JSON with its quotes.
    if (!meta.contains(key)) return QStringLiteral("missing");
    return QString::fromStdString(py::json_dumps_compact(meta.at(key)));
}

QString annotation_sheets(const Project& project) {
    // A project without the annotation key gives an empty text, which is what rows without
    // annotations expect.
    if (!project.meta.contains("canvas_annotations_v1")) return {};
    QStringList parts;
    for (const Json& entry : project.meta.at("canvas_annotations_v1")) {
        // An entry without a sheet gives "-", which keeps it apart from one whose sheet is an
        // empty text. This matters because entries without a sheet must stay that way.
        parts << QString::fromStdString(
            entry.value("id", std::string("?")) + ":" +
            (entry.contains("sheet") ? entry.at("sheet").get<std::string>() : std::string("-")));
    }
    return parts.join(',');
}

}  // namespace

// Each test builds its own state, so the tests share nothing and can run in any order. Slots
// ending in "_data" supply the rows for the slot of the same name.
class ProjectStateTest : public QObject {
    Q_OBJECT

private slots:
    void sheet_operations_data();
    void sheet_operations();
    void unsaved_flag_and_names_data();
    void unsaved_flag_and_names();
    void block_and_link_operations_data();
    void block_and_link_operations();
    void lookups_follow_direct_edits();
    void annotation_entries();
    void a_batch_announces_once();
};

// The operation column holds a name and its arguments separated by bars. The ending "_keep" means
// that the document is not to be marked unsaved; for switching sheets the plain form does not mark
// and "_dirty" does.
void ProjectStateTest::sheet_operations_data() {
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QString>("nodes");
    QTest::addColumn<QString>("links");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("result");
    // Both stored values as JSON with one blank between them, so the type and any blanks inside
    // the names are compared too.
    QTest::addColumn<QString>("sheets");  // stored "sheet_names" and "sheet_name"
    QTest::addColumn<QString>("node_sheets");
    QTest::addColumn<QString>("kept_links");
    QTest::addColumn<QString>("annotations");
    // The complete signal text; an empty one means that the operation has to stay silent.
    QTest::addColumn<QString>("emitted");

    // The third annotation has no sheet. It is there to show that neither renaming nor removing a
    // sheet touches it.
    const QString ab = R"({"sheet_names":["A","B"],"sheet_name":"A",
        "canvas_annotations_v1":[{"id":"n1","sheet":"A"},{"id":"n2","sheet":"B"},{"id":"n3"}]})";
    // The active sheet is the middle one, so a removal can hit the active sheet or one beside it.
    const QString three = R"({"sheet_names":["List_1","List_2","List_3"],"sheet_name":"List_2"})";
    // Marked unsaved, then the sheets announced with any records that changed with them.
    const QString marked = "dirty:true records[sheets] changed";

    // clang-format off
    QTest::newRow("rename to an empty name changes nothing")
        << ab << "a:A" << "" << "rename|A| "
        << "" << R"(["A","B"] "A")" << "a:A" << "" << "n1:A,n2:B,n3:-" << "";
    // The old name is given with blanks and still counts as equal to the new one, so names are
    // compared after trimming.
    QTest::newRow("rename to the same name changes nothing")
        << ab << "a:A" << "" << "rename| A |A"
        << "" << R"(["A","B"] "A")" << "a:A" << "" << "n1:A,n2:B,n3:-" << "";
    // The active sheet is A, so the list entry, the active name, block a and annotation n1 all
    // change to C in one announcement.
    QTest::newRow("an empty old name renames the active sheet")
        << ab << "a:A,b:B" << "" << "rename||C"
        << "" << R"(["C","B"] "C")" << "a:C,b:B" << "" << "n1:C,n2:B,n3:-"
        << "dirty:true records[sheets | node~sheet a | annotation~other n1] changed";
    // The list would become B and B, and the double is dropped. Block b was there before and is
    // not reported; only block a and annotation n1 have changed. The link between the two blocks
    // stays.
    QTest::newRow("renaming onto an existing sheet merges them")
        << ab << "a:A,b:B" << "ab:a>b" << "rename|A|B"
        << "" << R"(["B"] "B")" << "a:B,b:B" << "ab" << "n1:B,n2:B,n3:-"
        << "dirty:true records[sheets | node~sheet a | annotation~other n1] changed";
    // X is not in the list, so there is no entry to replace and Y is appended. The active sheet
    // stays List_1.
    QTest::newRow("a sheet known only from its blocks is added under the new name")
        << R"({"sheet_names":["List_1"],"sheet_name":"List_1"})" << "a:X,b:List_1" << ""
        << "rename|X|Y"
        << "" << R"(["List_1","Y"] "List_1")" << "a:Y,b:List_1" << "" << ""
        << "dirty:true records[sheets | node~sheet a] changed";
    // A block with a blank sheet name belongs to List_1 and moves along to Main. An annotation
    // without a sheet is not bound to List_1 in the same way and stays as it is.
    QTest::newRow("renaming List_1 takes blocks with a blank sheet, not unsheeted annotations")
        << R"({"sheet_names":["List_1","B"],"sheet_name":"B",
              "canvas_annotations_v1":[{"id":"n1"},{"id":"n2","sheet":"List_1"}]})"
        << "a: ,b:List_1,c:B" << "" << "rename|List_1|Main"
        << "" << R"(["Main","B"] "B")" << "a:Main,b:Main,c:B" << "" << "n1:-,n2:Main"
        << "dirty:true records[sheets | node~sheet a,b | annotation~other n2] changed";
    // The document stays clean, yet the sheet and the annotation are announced. No block stands on
    // B, so no block record appears.
    QTest::newRow("rename without marking announces only")
        << ab << "a:A" << "" << "rename_keep|B|C"
        << "" << R"(["A","C"] "A")" << "a:A" << "" << "n1:A,n2:C,n3:-"
        << "records[sheets | annotation~other n2] changed";
    // The new name takes the first place of the old one and the second occurrence disappears, so
    // A, B, A becomes C, B.
    QTest::newRow("a name listed twice is renamed once")
        << R"({"sheet_names":["A","B","A"],"sheet_name":"B"})" << "a:A" << "" << "rename|A|C"
        << "" << R"(["C","B"] "B")" << "a:C" << "" << ""
        << "dirty:true records[sheets | node~sheet a] changed";

    // The next number follows the highest one, 3, and the gap at List_2 is not filled. The new
    // sheet also becomes the active one.
    QTest::newRow("add after List_3")
        << R"({"sheet_names":["List_1","List_3"],"sheet_name":"List_1"})" << "" << "" << "add"
        << "List_4" << R"(["List_1","List_3","List_4"] "List_4")" << "" << "" << "" << marked;
    // With no numbered sheet in the list, counting starts at 1.
    QTest::newRow("add beside a sheet without a number")
        << R"({"sheet_names":["Main"],"sheet_name":"Main"})" << "" << "" << "add"
        << "List_1" << R"(["Main","List_1"] "List_1")" << "" << "" << "" << marked;
    // List_x does not take part, so the highest number is 1 and the next sheet is List_2.
    QTest::newRow("add ignores a name whose rest is no number")
        << R"({"sheet_names":["List_1","List_x"]})" << "" << "" << "add"
        << "List_2" << R"(["List_1","List_x","List_2"] "List_2")" << "" << "" << "" << marked;
    // Zero is a valid number, so the result is 0 + 1. It agrees with the result for a list that
    // has no numbers at all.
    QTest::newRow("add after List_0")
        << R"({"sheet_names":["List_0"]})" << "" << "" << "add"
        << "List_1" << R"(["List_0","List_1"] "List_1")" << "" << "" << "" << marked;
    // Twenty nines are more than an unsigned 64-bit integer can hold, about 1.8 times 10 to the
    // 19th. The carry has to run through all the digits and add one, giving a 1 followed by twenty
    // zeros.
    QTest::newRow("add counts past the 64-bit range on the digit text")
        << R"({"sheet_names":["List_99999999999999999999"]})" << "" << "" << "add"
        << "List_100000000000000000000"
        << R"(["List_99999999999999999999","List_100000000000000000000"] )"
           R"("List_100000000000000000000")"
        << "" << "" << "" << marked;
    // The text 007 counts as 7, and the new name is written without padding.
    QTest::newRow("add reads leading zeros as the number")
        << R"({"sheet_names":["List_007"]})" << "" << "" << "add"
        << "List_8" << R"(["List_007","List_8"] "List_8")" << "" << "" << "" << marked;
    // The digits are Arabic-Indic ones. A test for digits in the Unicode sense would accept them
    // and continue from 12, so only the ASCII digits may count.
    QTest::newRow("add does not count digits of other scripts")
        << R"({"sheet_names":["List_١٢"]})" << "" << "" << "add"
        << "List_1" << R"(["List_١٢","List_1"] "List_1")" << "" << "" << "" << marked;
    // The list is rebuilt from the active name, trimmed to Main, before List_1 is added. Since the
    // operation does not mark, no unsaved signal comes first.
    QTest::newRow("add on a sheet list that is not a list starts from sheet_name")
        << R"({"sheet_names":5,"sheet_name":" Main "})" << "" << "" << "add_keep"
        << "List_1" << R"(["Main","List_1"] "List_1")" << "" << "" << ""
        << "records[sheets] changed";
    // One bad item discards the whole list, A included. The active name is a number and is no help
    // either, so the list starts from the default List_1 and the new sheet gets number 2.
    QTest::newRow("a list with a non-text item counts as no list")
        << R"({"sheet_names":["A",5],"sheet_name":7})" << "" << "" << "add"
        << "List_2" << R"(["List_1","List_2"] "List_2")" << "" << "" << "" << marked;

    // A document has to keep at least one sheet. The refusal leaves the blocks alone and emits
    // nothing.
    QTest::newRow("the only sheet is not removed")
        << R"({"sheet_names":["A"],"sheet_name":"A"})" << "a:A" << "" << "remove|A"
        << "false" << R"(["A"] "A")" << "a:A" << "" << "" << "";
    // The request is refused before any record is touched, even though another sheet could be left
    // over.
    QTest::newRow("a sheet not in the list is not removed")
        << ab << "a:A" << "" << "remove|C"
        << "false" << R"(["A","B"] "A")" << "a:A" << "" << "n1:A,n2:B,n3:-" << "";
    // The check counts different names, not list entries; counting entries would let the last
    // sheet go.
    QTest::newRow("one name listed twice is still the only sheet")
        << R"({"sheet_names":["A","A"],"sheet_name":"A"})" << "a:A" << "" << "remove|A"
        << "false" << R"(["A","A"] "A")" << "a:A" << "" << "" << "";
    // Leaving the second A behind would keep a sheet in the list whose blocks have just been
    // removed.
    QTest::newRow("removing a name listed twice drops both")
        << R"({"sheet_names":["A","B","A"],"sheet_name":"B"})" << "a:A,b:B" << "" << "remove|A"
        << "true" << R"(["B"] "B")" << "b:B" << "" << ""
        << "dirty:true records[sheets | node- a] changed";
    // A blank argument stands for List_1. Block a with its blank sheet name belongs there too, so
    // both a and c are removed.
    QTest::newRow("an empty name removes List_1")
        << R"({"sheet_names":["List_1","B"],"sheet_name":"B"})" << "a: ,b:B,c:List_1" << ""
        << "remove| "
        << "true" << R"(["B"] "B")" << "b:B" << "" << ""
        << "dirty:true records[sheets | node- a,c] changed";
    // List_2 was active and is gone, so the active name falls to the first remaining sheet and
    // does not point at a name outside the list.
    QTest::newRow("removing the active sheet activates the first")
        << three << "" << "" << "remove|List_2"
        << "true" << R"(["List_1","List_3"] "List_1")" << "" << "" << "" << marked;
    QTest::newRow("removing another sheet keeps the active one")
        << three << "" << "" << "remove|List_3"
        << "true" << R"(["List_1","List_2"] "List_2")" << "" << "" << "" << marked;
    // Links ab and ba touch the removed block and go, although their other end is on sheet B. The
    // records name the links before the block. The annotation without a sheet stays.
    QTest::newRow("removing a sheet removes its blocks, their links and its annotations")
        << ab << "a:A,b:B,c:B" << "ab:a>b,bc:b>c,ba:b>a" << "remove|A"
        << "true" << R"(["B"] "B")" << "b:B,c:B" << "bc" << "n2:B,n3:-"
        << "dirty:true records[sheets | link- ab,ba | node- a | annotation- n1] changed";
    // The active sheet A is not affected, and the annotation of B is removed even though no blocks
    // are involved.
    QTest::newRow("remove without marking announces only")
        << ab << "" << "" << "remove_keep|B"
        << "true" << R"(["A"] "A")" << "" << "" << "n1:A,n3:-"
        << "records[sheets | annotation- n2] changed";

    // The document does change, as C is added to the list and becomes active, but without marking
    // no signal at all is sent. Code that relies on the signals will not notice this call.
    QTest::newRow("switching sheets unmarked appends a new name silently")
        << ab << "" << "" << "activate|C"
        << "" << R"(["A","B","C"] "C")" << "" << "" << "n1:A,n2:B,n3:-" << "";
    // A marked switch gives the same signals as adding a sheet, with the sheets as the only
    // changed record.
    QTest::newRow("switching sheets marked announces")
        << ab << "" << "" << "activate_dirty|B"
        << "" << R"(["A","B"] "B")" << "" << "" << "n1:A,n2:B,n3:-" << marked;
    // The argument is trimmed before it is compared with the active name, so even the marking form
    // stays silent.
    QTest::newRow("switching to the active sheet does nothing")
        << ab << "" << "" << "activate_dirty| A "
        << "" << R"(["A","B"] "A")" << "" << "" << "n1:A,n2:B,n3:-" << "";
    // The stored name is trimmed for the comparison as well, but the stored text is not rewritten:
    // the blanks are still there afterwards.
    QTest::newRow("switching to the active sheet stored with blanks does nothing")
        << R"({"sheet_names":["A","B"],"sheet_name":" A "})" << "" << "" << "activate_dirty|A"
        << "" << R"(["A","B"] " A ")" << "" << "" << "" << "";
    // The old name Z is replaced and is not added to the list on the way.
    QTest::newRow("switching away from a sheet_name outside the list writes it")
        << R"({"sheet_names":["A","B"],"sheet_name":"Z"})" << "" << "" << "activate_dirty|A"
        << "" << R"(["A","B"] "A")" << "" << "" << "" << marked;
    // A name of blanks counts as empty. Without this check a sheet without a readable name could
    // get into the list.
    QTest::newRow("switching to an empty name does nothing")
        << ab << "" << "" << "activate_dirty|  "
        << "" << R"(["A","B"] "A")" << "" << "" << "n1:A,n2:B,n3:-" << "";
    // clang-format on
}

// Runs one row: builds the project, applies the operation, then compares the return value, the
// sheets, the blocks, the links, the annotations and the signals.
void ProjectStateTest::sheet_operations() {
    QFETCH(QString, meta);
    QFETCH(QString, nodes);
    QFETCH(QString, links);
    QFETCH(QString, operation);

    Project project;
    // The metadata is parsed from raw JSON, so rows can hold values of the wrong type, such as a
    // number in place of the sheet list.
    project.meta = py::json_loads(meta.toStdString());
    project.nodes = nodes_from(nodes);
    project.links = links_from(links);
    ProjectState state;
    // Setting the project emits signals of its own, so the recorder is attached only afterwards.
    state.set_project(project);
    SignalRecorder recorder(state);

    // Empty parts are kept here, since an empty old or new name is a case of its own: "rename||C"
    // has an empty first argument.
    const QStringList op = operation.split('|');
    QString result;
    if (op[0] == "rename" || op[0] == "rename_keep") {
        state.rename_sheet(op[1], op[2], op[0] == "rename");
    } else if (op[0] == "add" || op[0] == "add_keep") {
        result = state.add_new_sheet(op[0] == "add");
    } else if (op[0] == "remove" || op[0] == "remove_keep") {
        // The outcome is written as a word, so that it differs from the empty result of operations
        // that return nothing.
        result = state.remove_sheet(op[1], op[0] == "remove") ? "true" : "false";
    } else {
        // Takes both forms of switching; only the one ending in "_dirty" passes true for marking.
        state.set_active_sheet_name(op[1], op[0] == "activate_dirty");
    }

    QTEST(result, "result");
    QTEST(meta_text(state.project.meta, "sheet_names") + ' ' +
              meta_text(state.project.meta, "sheet_name"),
          "sheets");
    QTEST(node_sheets(state.project), "node_sheets");
    QTEST(link_ids(state.project), "kept_links");
    QTEST(annotation_sheets(state.project), "annotations");
    QTEST(recorder.joined(), "emitted");
    QFETCH(QString, emitted);
    // The project was clean after loading, so the flag must be set exactly when the signal text
    // contains its change.
    QCOMPARE(state.dirty(), emitted.contains("dirty:true"));
}

// The steps are run in order on a clean document named "P". The expected text shows the order of
// the signals, and the last two columns the state after the last step.
void ProjectStateTest::unsaved_flag_and_names_data() {
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("emitted");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("dirty");

    // clang-format off
    QTest::newRow("marking twice emits once")
        << "dirty,dirty" << "dirty:true" << "P" << true;
    // The flag signals a change of value and not each call, so clearing what is already clear is
    // silent.
    QTest::newRow("clearing a clean document emits nothing")
        << "clean" << "" << "P" << false;
    // The name is stored without its blanks, and the unsaved signal comes before the announcement.
    // No record signal is sent, because the name is not one of the records.
    QTest::newRow("a new name marks, then announces")
        << "name: Q " << "dirty:true changed" << "Q" << true;
    // The blanks are trimmed away and nothing is left, so the old name stays and the document
    // stays clean.
    QTest::newRow("a name of blanks does nothing")
        << "name:   " << "" << "P" << false;
    // Storing the same name again would mark the document as unsaved without a real change.
    QTest::newRow("the current name does nothing")
        << "name:P" << "" << "P" << false;
    // The name changes and listeners are told, but the flag stays clear, as a caller may set a
    // name that is no user edit.
    QTest::newRow("a name without marking only announces")
        << "name_keep:R" << "changed" << "R" << false;
    // The flag is cleared before the new records are announced, so a listener that reads the flag
    // during the announcement already sees a clean document. The name returns to the default.
    QTest::newRow("a new project clears the flag first, then announces")
        << "dirty,new" << "dirty:true dirty:false records[loaded] changed" << "Безымянный"
        << false;
    // Loading gives the same signal sequence as a new project; only the name differs.
    QTest::newRow("setting a project clears the flag and announces")
        << "dirty,set" << "dirty:true dirty:false records[loaded] changed" << "S" << false;
    // clang-format on
}

void ProjectStateTest::unsaved_flag_and_names() {
    QFETCH(QString, steps);
    ProjectState state;
    QCOMPARE(QString::fromStdString(state.project.name), QStringLiteral("Безымянный"));
    // A state that has just been created belongs to no file, so its path is empty.
    QVERIFY(!state.file_path);
    Project named;
    named.name = "P";
    // Gives the document a path, so that the last check can show that a new or replaced project
    // gives it up.
    state.set_project(named, QStringLiteral("/tmp/p.lorv"));
    SignalRecorder recorder(state);
    QSignalSpy dirty_spy(&state, &ProjectState::dirty_changed);
    for (const QString& step : steps.split(',', Qt::SkipEmptyParts)) {
        // Takes everything after the first colon, blanks included, which the trimming rows need. A
        // step without a colon gives an empty value that is not used.
        const QString value = step.section(':', 1);
        if (step == "dirty") state.set_dirty(true);
        if (step == "clean") state.set_dirty(false);
        // Marking is the default; the form with false below is the exception.
        if (step.startsWith("name:")) state.set_project_name(value);
        if (step.startsWith("name_keep:")) state.set_project_name(value, false);
        if (step == "new") state.new_project();
        if (step == "set") {
            Project other;
            other.name = "S";
            // No path is passed, so the replaced document no longer belongs to the old file.
            state.set_project(other);
        }
    }
    QTEST(recorder.joined(), "emitted");
    // A second, independent count of the flag signals, which guards the recorder's own connection.
    QCOMPARE(dirty_spy.count(), recorder.events.filter("dirty:").size());
    QTEST(QString::fromStdString(state.project.name), "name");
    QTEST(state.dirty(), "dirty");
    // Checks the Qt property of the same name, through which the flag can be read by name and must
    // agree with the getter.
    QCOMPARE(state.property("dirty").toBool(), state.dirty());
    if (steps.contains("new") || steps.contains("set")) QVERIFY(!state.file_path);
}

// An operation is a name with its arguments after colons. Blocks are listed afterwards as id and x
// position, links as ids, with a star on a link that is commented.
void ProjectStateTest::block_and_link_operations_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("nodes_after");
    QTest::addColumn<QString>("links_after");
    QTest::addColumn<QString>("emitted");

    // clang-format off
    // The document holds a, b, a (a repeated id), c; links ab, bc, ca, and ab again.
    QTest::newRow("add a block")
        << "add_node:d" << "" << "a:0,b:0,a:0,c:0,d:0" << "ab,bc,ca,ab"
        << "dirty:true records[node+ d] changed";
    // Both blocks stand in one record entry and there is one announcement, unlike two single
    // calls.
    QTest::newRow("add blocks announces once")
        << "add_nodes:d,e" << "" << "a:0,b:0,a:0,c:0,d:0,e:0" << "ab,bc,ca,ab"
        << "dirty:true records[node+ d,e] changed";
    // Links refer to blocks by id, so every link that names a is removed, including both called
    // ab, although a second block a remains. Only bc is left.
    QTest::newRow("remove the first block with an id and its links")
        << "remove_node:a" << "a" << "b:0,a:0,c:0" << "bc"
        << "dirty:true records[link- ab,ca,ab | node- a] changed";
    QTest::newRow("remove an unknown block does nothing")
        << "remove_node:z" << "" << "a:0,b:0,a:0,c:0" << "ab,bc,ca,ab" << "";
    // The ids are given as c, b but come back as b, c, so the result follows the project and not
    // the request. Each link touches b or c, so none is left.
    QTest::newRow("remove several blocks in project order")
        << "remove_nodes:c,b" << "b,c" << "a:0,a:0" << ""
        << "dirty:true records[link- ab,bc,ca,ab | node- b,c] changed";
    QTest::newRow("remove several unknown blocks does nothing")
        << "remove_nodes:y,z" << "" << "a:0,b:0,a:0,c:0" << "ab,bc,ca,ab" << "";
    // The new position is not compared with the old one, so a caller that wants silence for a move
    // without effect has to check this itself.
    QTest::newRow("a move to the same place still marks and announces")
        << "move:b:0" << "" << "a:0,b:0,a:0,c:0" << "ab,bc,ca,ab"
        << "dirty:true records[node~position b] changed";
    // Only the first a goes to 5 while the second stays at 0, which is the same choice the lookup
    // by id makes.
    QTest::newRow("a move changes the first block with the id")
        << "move:a:5" << "" << "a:5,b:0,a:0,c:0" << "ab,bc,ca,ab"
        << "dirty:true records[node~position a] changed";
    QTest::newRow("moving an unknown block does nothing")
        << "move:z:5" << "" << "a:0,b:0,a:0,c:0" << "ab,bc,ca,ab" << "";
    // The new block differs from the old one only in its position, so the record names the
    // position and not the whole block.
    QTest::newRow("set a block replaces the first with its id")
        << "set_node:a:7" << "" << "a:7,b:0,a:0,c:0" << "ab,bc,ca,ab"
        << "dirty:true records[node~position a] changed";
    QTest::newRow("set an unknown block does nothing")
        << "set_node:z:7" << "" << "a:0,b:0,a:0,c:0" << "ab,bc,ca,ab" << "";
    // The new link is appended, so existing links keep their places.
    QTest::newRow("add a link")
        << "add_link:cb" << "" << "a:0,b:0,a:0,c:0" << "ab,bc,ca,ab,cb"
        << "dirty:true records[link+ cb] changed";
    // The second ab stays and is now the one found under that id.
    QTest::newRow("remove the first link with an id")
        << "remove_link:ab" << "ab" << "a:0,b:0,a:0,c:0" << "bc,ca,ab"
        << "dirty:true records[link- ab] changed";
    QTest::newRow("remove an unknown link does nothing")
        << "remove_link:zz" << "" << "a:0,b:0,a:0,c:0" << "ab,bc,ca,ab" << "";
    // The replacement has the same ends and differs in one flag, which is the part named in the
    // record. It keeps its place in the list.
    QTest::newRow("set a link replaces the first with its id")
        << "set_link:bc" << "" << "a:0,b:0,a:0,c:0" << "ab,bc*,ca,ab"
        << "dirty:true records[link~commented bc] changed";
    QTest::newRow("set an unknown link does nothing")
        << "set_link:zz" << "" << "a:0,b:0,a:0,c:0" << "ab,bc,ca,ab" << "";
    // clang-format on
}

// Runs one operation on the same small document, then checks the records, the signals and each
// lookup by id. Repeated ids are part of the document so that the rule of the first match is
// tested by every row.
void ProjectStateTest::block_and_link_operations() {
    QFETCH(QString, operation);
    Project project;
    project.nodes = {make_node("a", 0, 0), make_node("b", 0, 0), make_node("a", 0, 0),
                     make_node("c", 0, 0)};
    project.links = {make_link("ab", "a", "b"), make_link("bc", "b", "c"),
                     make_link("ca", "c", "a"), make_link("ab", "a", "b")};
    ProjectState state;
    state.set_project(project);
    // Lookups before the edit, so that an index built here must follow the edit.
    QVERIFY(state.get_node("c") && state.get_link("ca"));
    SignalRecorder recorder(state);

    const QStringList op = operation.split(':');
    const std::string arg = op.value(1).toStdString();
    QString result;
    if (op[0] == "add_node") state.add_node(make_node(arg, 0, 0));
    if (op[0] == "add_nodes") {
        std::vector<Node> added;
        for (const QString& id : op[1].split(','))
            added.push_back(make_node(id.toStdString(), 0, 0));
        state.add_nodes(added);
    }
    if (op[0] == "remove_node") {
        // An unknown id gives no block back, so the result text stays empty, which is what the
        // rows for unknown ids expect.
        if (auto removed = state.remove_node(arg)) result = QString::fromStdString(removed->id);
    }
    if (op[0] == "remove_nodes") {
        // An unordered set has no order of its own, so the order of the returned blocks can only
        // come from the state.
        std::unordered_set<std::string> ids;
        for (const QString& id : op[1].split(',')) ids.insert(id.toStdString());
        QStringList removed;
        for (const Node& node : state.remove_nodes(ids)) removed << QString::fromStdString(node.id);
        result = removed.join(',');
    }
    if (op[0] == "move") state.update_node_position(arg, op[2].toDouble(), 0);
    if (op[0] == "set_node") {
        // Built like the blocks of the document apart from x, so the change found can only be the
        // position.
        Node node = make_node(arg, op[2].toDouble(), 0);
        state.set_node(node);
    }
    // All added links run from c to b, whatever their id, and both blocks exist.
    if (op[0] == "add_link") state.add_link(make_link(arg, "c", "b"));
    if (op[0] == "remove_link") {
        if (auto removed = state.remove_link(arg)) result = QString::fromStdString(removed->id);
    }
    if (op[0] == "set_link") {
        // Has the ends of the existing link bc, so for that id only the flag set in the next line
        // differs.
        Link link = make_link(arg, "b", "c");
        link.commented = true;
        state.set_link(link);
    }

    QStringList nodes;
    for (const Node& node : state.project.nodes)
        nodes << QStringLiteral("%1:%2").arg(QString::fromStdString(node.id)).arg(node.x);
    QStringList links;
    for (const Link& link : state.project.links)
        links << QString::fromStdString(link.id) + (link.commented ? "*" : "");
    QTEST(result, "result");
    QTEST(nodes.join(','), "nodes_after");
    QTEST(links.join(','), "links_after");
    QTEST(recorder.joined(), "emitted");

    // Every lookup still answers the first record with its id.
    for (const Node& node : state.project.nodes) {
        const Node* found = state.get_node(node.id);
        QVERIFY(found);
        // Compares addresses and not contents. A lookup must point into the list itself, and for a
        // repeated id at the first match, even when the loop is standing on the second one.
        QCOMPARE(found, &*std::find_if(state.project.nodes.begin(), state.project.nodes.end(),
                                       [&](const Node& n) { return n.id == node.id; }));
    }
    for (const Link& link : state.project.links) {
        const Link* found = state.get_link(link.id);
        QVERIFY(found);
        QCOMPARE(found, &*std::find_if(state.project.links.begin(), state.project.links.end(),
                                       [&](const Link& l) { return l.id == link.id; }));
    }
    // Neither id is in the document in any row, so an edit must not have created an entry for it.
    QVERIFY(!state.get_node("z"));
    QVERIFY(!state.get_link("zz"));
}

// The project is a public member that other code may change without telling the state. Each lookup
// here follows such a direct change, so an index kept from an earlier lookup must be noticed as
// outdated.
void ProjectStateTest::lookups_follow_direct_edits() {
    ProjectState state;
    Project first;
    first.nodes = {make_node("a", 0, 0), make_node("b", 0, 0)};
    state.set_project(first);
    // This lookup comes first on purpose: if an index is kept, it now knows a and b at positions 0
    // and 1.
    QVERIFY(state.get_node("b"));

    // The window may replace the project wholesale; an assignment of the same size reuses the
    // node list's storage.
    Project second;
    // Again two blocks, but a has moved from position 0 to 1. Neither the size nor necessarily the
    // address of the list tells that the content is new.
    second.nodes = {make_node("x", 1, 0), make_node("a", 2, 0)};
    state.project = second;
    QVERIFY(!state.get_node("b"));
    QVERIFY(state.get_node("x"));
    QCOMPARE(state.get_node("a")->x, 2.0);

    // Rewriting ids in place, as a port remap may rewrite the links.
    state.project.nodes[0].id = "y";
    QVERIFY(!state.get_node("x"));
    QCOMPARE(state.get_node("y"), &state.project.nodes[0]);

    // Removing the first of a repeated id leaves the next one found.
    state.add_node(make_node("a", 9, 0));
    state.remove_node("a");
    QCOMPARE(state.get_node("a")->x, 9.0);
}

// Goes through the annotation functions in sequence on one state, so each step relies on the
// entries left by the one before. The whole signal text is compared once at the end.
void ProjectStateTest::annotation_entries() {
    ProjectState state;
    SignalRecorder recorder(state);
    // Writes the entries as compact JSON in stored order. It indexes the metadata by key, so it is
    // called only once a first entry has been stored.
    auto entries = [&] {
        QStringList out;
        for (const Json& entry : state.project.meta["canvas_annotations_v1"])
            out << QString::fromStdString(py::json_dumps_compact(entry));
        return out.join(' ');
    };

    // Upsert stores the trimmed id and replaces on the second call.
    QCOMPARE(state.upsert_canvas_annotation(Json{{"id", "  r1 "}, {"sheet", "A"}}),
             std::string("r1"));
    // The whole entry is replaced: sheet B takes the place of sheet A, and there is still one
    // entry.
    QCOMPARE(state.upsert_canvas_annotation(Json{{"id", "r1"}, {"sheet", "B"}}), std::string("r1"));
    QCOMPARE(entries(), QStringLiteral(R"({"id":"r1","sheet":"B"})"));

    // Append gives a missing id a UUID and keeps the rest.
    const std::string generated = state.append_canvas_annotation(Json{{"sheet", "C"}});
    QVERIFY(!QUuid::fromString(QString::fromStdString(generated)).isNull());
    // Append does not look for an existing id, so there are now two entries named r1. The steps
    // below depend on this.
    state.append_canvas_annotation(Json{{"id", "r1"}, {"text", "second"}});
    QCOMPARE(state.append_canvas_annotation(Json{{"id", "keep"}}), std::string("keep"));

    // Update changes the first entry with that id, compared trimmed as everywhere else.
    state.update_canvas_annotation("r1", Json{{"w", 5}});
    QCOMPARE(state.get_canvas_annotation(" r1 ")->value("w", 0), 5);
    state.update_canvas_annotation(" r1", Json{{"w", 6}});
    QCOMPARE(state.get_canvas_annotation("r1")->value("w", 0), 6);
    // Found exactly once, so the second entry named r1 did not get the width.
    QCOMPARE(entries().count(QStringLiteral("\"w\":6")), 1);
    // A blank id is trimmed to an empty one and finds nothing.
    QVERIFY(!state.get_canvas_annotation("  "));

    // Remove drops every entry with that id.
    QVERIFY(state.remove_canvas_annotation(" r1 "));
    // The first call removed both entries, so nothing is left to find. Stopping at the first match
    // would make this call return true.
    QVERIFY(!state.remove_canvas_annotation("r1"));
    QVERIFY(!state.remove_canvas_annotation(""));
    // Of the four entries the two named r1 are gone, which leaves the generated one and "keep".
    QCOMPARE(state.project.meta["canvas_annotations_v1"].size(), std::size_t{2});
    QVERIFY(state.get_canvas_annotation(generated));

    // Always marked; each entry announced as a record, the project never as changed.
    QCOMPARE(recorder.joined(),
             QStringLiteral("dirty:true records[annotation+ r1] records[annotation~ r1] "
                            "records[annotation+ %1] records[annotation+ r1] "
                            "records[annotation+ keep] records[annotation~geometry r1] "
                            "records[annotation~geometry r1] records[annotation- r1]")
                 .arg(QString::fromStdString(generated)));
    QVERIFY(state.dirty());

    // A value that is not a list: the finders do nothing, the writers start a list.
    state.set_dirty(false);
    // Written straight into the metadata, as a damaged project might hold it.
    state.project.meta["canvas_annotations_v1"] = "broken";
    state.update_canvas_annotation("keep", Json{{"w", 1}});
    QVERIFY(!state.remove_canvas_annotation("keep"));
    QVERIFY(!state.get_canvas_annotation("keep"));
    QVERIFY(!state.dirty());
    // The text is replaced by a new list with this one entry, so the unusable value is lost at the
    // first write.
    state.upsert_canvas_annotation(Json{{"id", "n"}});
    QCOMPARE(entries(), QStringLiteral(R"({"id":"n"})"));
}

// A batch collects the changes made while it exists and announces them when it ends. The second
// half covers the opposite case, an edit made from inside an announcement.
void ProjectStateTest::a_batch_announces_once() {
    Project project;
    project.nodes = nodes_from("a,b,c");
    project.links = links_from("ab:a>b,bc:b>c");
    ProjectState state;
    state.set_project(project);
    SignalRecorder recorder(state);
    {
        // Batches can be nested. The inner one is destroyed first and must stay silent, so that
        // only the end of the outer one announces.
        const ProjectState::ChangeBatch outer(&state);
        const ProjectState::ChangeBatch inner(&state);
        state.add_nodes(nodes_from("d"));
        state.add_node(make_node("e", 0, 0));
        state.add_link(make_link("de", "d", "e"));
        // The block was added in the same batch, and its move is still listed as a change of its
        // own after the added records.
        state.update_node_position("d", 5, 5);
        // A copy, so the stored block keeps its old title until set_node compares the two.
        Node retitled = *state.get_node("b");
        retitled.title = "B";
        state.set_node(retitled);
        // A whole new link list: what went, came and changed is told by id.
        std::vector<Link> links = state.project.links;
        links.erase(links.begin());
        links.front().target_port = "in_2";
        links.push_back(make_link("ca", "c", "a"));
        state.set_links(links);
        // Only the unsaved flag is announced at once; the records wait until the scope ends.
        QCOMPARE(recorder.joined(), QStringLiteral("dirty:true"));
    }
    // Blocks d and e came from two calls but share one entry. The entries follow the order in
    // which each kind of change first occurred, and there is a single closing announcement.
    QCOMPARE(recorder.joined(),
             QStringLiteral("dirty:true records[node+ d,e | link+ de | node~position d | "
                            "node~title b | link- ab | link~ends bc | link+ ca] changed"));

    // An edit made by a listener is announced on its own, after the one it answered.
    recorder.events.clear();
    bool answered = false;
    QObject::connect(&state, &ProjectState::records_changed, &state, [&] {
        // The edit below emits the same signal again. The flag is set on the first call, so the
        // nested call returns at once and the listener does not call itself without end.
        if (std::exchange(answered, true)) return;
        state.update_node_position("a", 1, 1);
    });
    // The listener runs inside the record signal of this removal, so its own record signal goes
    // out before the removal's closing one. That is why both "changed" words stand at the end.
    state.remove_link("de");
    QCOMPARE(recorder.joined(), QStringLiteral("records[link- de] records[node~position a] "
                                               "changed changed"));
}

// Supplies the main function for the test class. The moc output has to be included after it
// because the class is defined in this source file.
QTEST_MAIN(ProjectStateTest)
#include "tst_project_state.moc"
