// The undo commands on a document alone, without a scene: what each does, undoes and redoes,
// what it announces, what it logs, and what it keeps to undo itself.

#include <QSignalSpy>
#include <QtTest>

#include "canvas/project_state.hpp"
#include "canvas/undo_commands.hpp"
#include "canvas_test_support.hpp"

using namespace orvs;
using orvs::testing::changes_text;
using orvs::testing::ids_text;
using orvs::testing::make_link;
using orvs::testing::make_node;
using orvs::testing::RecordingLog;

namespace {

// a, b, c, d with links ab, bc, cd, da.
Project four_blocks_in_a_ring() {
    // The order of blocks and links is part of the fixture: the expected strings in the tests list
    // them in stored order.
    Project project;
    project.nodes = {make_node("a", 0, 0), make_node("b", 300, 0), make_node("c", 600, 0),
                     make_node("d", 900, 0)};
    // Each block has two links, so deleting b and c takes ab, bc and cd and leaves only da.
    project.links = {make_link("ab", "a", "b"), make_link("bc", "b", "c"),
                     make_link("cd", "c", "d"), make_link("da", "d", "a")};
    return project;
}

// Empty parts are skipped, so "delete_links:" yields an empty vector and not one empty id.
std::vector<std::string> split_ids(const QString& text) {
    std::vector<std::string> ids;
    for (const QString& id : text.split(',', Qt::SkipEmptyParts)) ids.push_back(id.toStdString());
    return ids;
}

// A document with its undo stack, its announcements and its log.
struct Document {
    // Every signal appends one entry, so the length of announced is the number of announcements.
    // The lambda holds this, so a Document has to stay where it was built.
    Document() {
        QObject::connect(
            &state, &ProjectState::records_changed, &state,
            [this](const ProjectChanges& changes) { announced << changes_text(changes); });
    }
    // Declared before the stack, so it is destroyed after it: the commands the stack owns go while
    // their document still lives.
    ProjectState state;
    QUndoStack stack;
    RecordingLog log;
    QStringList announced;

    // Blocks | links, a moved block marked "@" and a commented link "*".
    QString text() const {
        QStringList nodes;
        // 310 is the x that move_node moves to in commands(). No block starts there, so the mark
        // shows only while the move is applied.
        for (const Node& node : state.project.nodes)
            nodes << QString::fromStdString(node.id) + (node.x == 310 ? "@" : "");
        QStringList links;
        for (const Link& link : state.project.links)
            links << QString::fromStdString(link.id) + (link.commented ? "*" : "");
        return nodes.join(',') + '|' + links.join(',');
    }
};

}  // namespace

// Qt Test runs the private slots in turn and feeds each row of a _data slot to the slot of the
// same name. Every test builds its own Document, so none depends on what another left behind.
class UndoCommandsTest : public QObject {
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void log_lines_data();
    void log_lines();
    void delete_keeps_its_first_backups();
    void an_edit_puts_back_the_links_it_dropped();
    void each_command_acts_on_its_own_document();
};

void UndoCommandsTest::commands_data() {
    // A command reads "kind:id,id". The three lists below run in parallel, one entry per step, and
    // must have equal length because commands() reads them with one index.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("steps");
    // After each step: blocks | links | the stack's count and index.
    QTest::addColumn<QStringList>("states");
    // What the document announced at each step, one announcement per step.
    QTest::addColumn<QStringList>("announced");

    // clang-format off
    QTest::newRow("delete blocks, undo puts them and their links at the ends")
        << "delete_nodes:b,c" << QStringList{"push", "undo", "redo", "undo"}
        << QStringList{"a,d|da|1 1", "a,d,b,c|da,ab,bc,cd|1 0", "a,d|da|1 1",
                       "a,d,b,c|da,ab,bc,cd|1 0"}
        << QStringList{"link- ab,bc,cd | node- b,c", "node+ b,c | link+ ab,bc,cd",
                       "link- ab,bc,cd | node- b,c", "node+ b,c | link+ ab,bc,cd"};
    // A command that changes nothing still takes a place on the stack: 1 1 after the push, 1 0
    // after the undo.
    QTest::newRow("blocks the document does not hold: nothing comes back, not even links")
        << "delete_nodes:zz" << QStringList{"push", "undo"}
        << QStringList{"a,b,c,d|ab,bc,cd,da|1 1", "a,b,c,d|ab,bc,cd,da|1 0"}
        << QStringList{"", ""};
    // The push removes in the order of the given ids, bc then ab. The undo brings them back in
    // document order, ab then bc, behind cd and da. The unknown zz appears in neither
    // announcement.
    QTest::newRow("delete links, undo re-adds the missing ones at the end")
        << "delete_links:bc,zz,ab" << QStringList{"push", "undo", "redo", "undo"}
        << QStringList{"a,b,c,d|cd,da|1 1", "a,b,c,d|cd,da,ab,bc|1 0", "a,b,c,d|cd,da|1 1",
                       "a,b,c,d|cd,da,ab,bc|1 0"}
        << QStringList{"link- bc,ab", "link+ ab,bc", "link- bc,ab", "link+ ab,bc"};
    QTest::newRow("delete unknown links")
        << "delete_links:zz" << QStringList{"push", "undo"}
        << QStringList{"a,b,c,d|ab,bc,cd,da|1 1", "a,b,c,d|ab,bc,cd,da|1 0"}
        << QStringList{"", ""};
    QTest::newRow("add a block")
        << "add_node:e" << QStringList{"push", "undo", "redo"}
        << QStringList{"a,b,c,d,e|ab,bc,cd,da|1 1", "a,b,c,d|ab,bc,cd,da|1 0",
                       "a,b,c,d,e|ab,bc,cd,da|1 1"}
        << QStringList{"node+ e", "node- e", "node+ e"};
    QTest::newRow("add a block whose id the document holds: nothing, and undo removes it")
        << "add_node:b" << QStringList{"push", "undo"}
        << QStringList{"a,b,c,d|ab,bc,cd,da|1 1", "a,c,d|cd,da|1 0"}
        << QStringList{"", "link- ab,bc | node- b"};
    // The link is changed where it stands, so bc stays second. Undo and redo touch the same field,
    // hence three equal announcements.
    QTest::newRow("edit a link")
        << "edit_link:bc" << QStringList{"push", "undo", "redo"}
        << QStringList{"a,b,c,d|ab,bc*,cd,da|1 1", "a,b,c,d|ab,bc,cd,da|1 0",
                       "a,b,c,d|ab,bc*,cd,da|1 1"}
        << QStringList{"link~commented bc", "link~commented bc", "link~commented bc"};
    QTest::newRow("move a block")
        << "move_node:b" << QStringList{"push", "undo", "redo"}
        << QStringList{"a,b@,c,d|ab,bc,cd,da|1 1", "a,b,c,d|ab,bc,cd,da|1 0",
                       "a,b@,c,d|ab,bc,cd,da|1 1"}
        << QStringList{"node~position b", "node~position b", "node~position b"};
    // The undo goes by id, so ab leaves the list. The redo then finds no ab and appends one, which
    // puts it last: bc,cd,da,ab.
    QTest::newRow("add a link whose id the document holds: nothing, and undo removes that id")
        << "add_link:ab" << QStringList{"push", "undo", "redo"}
        << QStringList{"a,b,c,d|ab,bc,cd,da|1 1", "a,b,c,d|bc,cd,da|1 0",
                       "a,b,c,d|bc,cd,da,ab|1 1"}
        << QStringList{"", "link- ab", "link+ ab"};
    // The push skips cd and announces only ac and bd. The undo takes out all three ids, so the
    // redo has all three to add, and cd now stands between ac and bd.
    QTest::newRow("add links, one of them held already")
        << "add_links:ac,cd,bd" << QStringList{"push", "undo", "redo"}
        << QStringList{"a,b,c,d|ab,bc,cd,da,ac,bd|1 1", "a,b,c,d|ab,bc,da|1 0",
                       "a,b,c,d|ab,bc,da,ac,cd,bd|1 1"}
        << QStringList{"link+ ac,bd", "link- ac,cd,bd", "link+ ac,cd,bd"};
    // The commands must not merge: the count stays 2 while the index falls from 2 to 1 to 0, and
    // the first undo lifts only the mark on cd.
    QTest::newRow("two pushes are two steps")
        << "delete_links:ab" << QStringList{"push", "push_edit_cd", "undo", "undo"}
        << QStringList{"a,b,c,d|bc,cd,da|1 1", "a,b,c,d|bc,cd*,da|2 2", "a,b,c,d|bc,cd,da|2 1",
                       "a,b,c,d|bc,cd,da,ab|2 0"}
        << QStringList{"link- ab", "link~commented cd", "link~commented cd", "link+ ab"};
    // clang-format on
}

void UndoCommandsTest::commands() {
    QFETCH(QString, command);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, states);
    QFETCH(QStringList, announced);
    Document doc;
    doc.state.set_project(four_blocks_in_a_ring());

    const QString kind = command.section(':', 0, 0);
    const std::vector<std::string> ids = split_ids(command.section(':', 1));
    // Called at the push and not before, so an edit reads the link as the document holds it then.
    // Kinds other than delete_nodes, delete_links and add_links read ids[0] and need at least one
    // id.
    auto make = [&]() -> QUndoCommand* {
        if (kind == "delete_nodes") return new DeleteNodesCommand(&doc.state, ids);
        if (kind == "delete_links") return new DeleteLinksCommand(&doc.state, ids);
        if (kind == "add_node") return new AddNodeCommand(&doc.state, make_node(ids[0], 5, 5));
        // The ends are a and c whatever the id says, even for "bd" below. The rows compare ids
        // only.
        if (kind == "add_link") return new AddLinkCommand(&doc.state, make_link(ids[0], "a", "c"));
        if (kind == "add_links") {
            std::vector<Link> links;
            for (const std::string& id : ids) links.push_back(make_link(id, "a", "c"));
            return new AddLinksCommand(&doc.state, links);
        }
        // The old position has to match where the fixture puts b, since the undo is expected to
        // clear the "@".
        if (kind == "move_node")
            return new MoveNodeCommand(&doc.state, ids[0], QPointF(300, 0), QPointF(310, 20));
        // Every kind not matched above lands here, and its id must name a link the document holds.
        Link before = *doc.state.get_link(ids[0]);
        Link after = before;
        after.commented = true;
        return new EditLinkCommand(&doc.state, before, after);
    };
    // The undo texts by kind. A kind without an entry here compares against an empty string.
    const QMap<QString, QString> texts = {
        {"delete_nodes", "Delete Nodes"}, {"delete_links", "Delete Links"},
        {"add_node", "Add Node"},         {"add_link", "Add Link"},
        {"add_links", "Add Links"},       {"move_node", "Move Node"},
        {"edit_link", "Edit Link"}};
    for (int i = 0; i < steps.size(); ++i) {
        // Drops what loading the project or the previous step announced, so the comparison sees
        // this step alone.
        doc.announced.clear();
        if (steps[i] == "push") {
            // Pushing runs the command's redo at once and hands the command to the stack, which
            // deletes it.
            doc.stack.push(make());
            // The index counts the applied commands, so the one just pushed sits at index - 1.
            QCOMPARE(doc.stack.text(doc.stack.index() - 1), texts[kind]);
        } else if (steps[i] == "push_edit_cd") {
            Link after = *doc.state.get_link("cd");
            after.commented = true;
            doc.stack.push(new EditLinkCommand(&doc.state, *doc.state.get_link("cd"), after));
        } else if (steps[i] == "undo") {
            doc.stack.undo();
        } else {
            doc.stack.redo();
        }
        // The count is the number of commands held, the index how many are applied: after one push
        // and one undo the string ends in "|1 0".
        QCOMPARE(QStringLiteral("%1|%2 %3")
                     .arg(doc.text())
                     .arg(doc.stack.count())
                     .arg(doc.stack.index()),
                 states[i]);
        // Two announcements in one step would join as "x / y" and fail against a row that expects
        // one.
        QCOMPARE(doc.announced.join(" / "), announced[i]);
    }
}

void UndoCommandsTest::log_lines_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("steps");
    // The whole log after the last step, not a list per step. A step that logs nothing shows only
    // by the absence of a line.
    QTest::addColumn<QStringList>("log");

    // clang-format off
    QTest::newRow("a block added and taken back with its link")
        << "add_node_linked:e" << QStringList{"push", "undo"}
        << QStringList{"Node added: e", "log_links_deleted count=1", "Node removed: e"};
    // a and b are linked both ways and to d: the links go block by block, each counted once.
    QTest::newRow("blocks deleted and brought back")
        << "delete_nodes:a,b,zz" << QStringList{"push", "undo"}
        << QStringList{"log_links_deleted count=2", "log_links_deleted count=1",
                       "Nodes removed: 2", "Node added: a", "Node added: b"};
    // The undo puts ab back without a line of its own, so the push's line stands alone.
    QTest::newRow("links: a known and an unknown id count one")
        << "delete_links:ab,zz" << QStringList{"push", "undo"}
        << QStringList{"log_links_deleted count=1"};
    // The count is of links removed, not of ids given: the second ab finds nothing left.
    QTest::newRow("links: an id given twice counts once")
        << "delete_links:ab,ab" << QStringList{"push"}
        << QStringList{"log_links_deleted count=1"};
    QTest::newRow("links: nothing removed, nothing logged")
        << "delete_links:zz" << QStringList{"push"} << QStringList{};
    QTest::newRow("links: an empty list logs nothing")
        << "delete_links:" << QStringList{"push"} << QStringList{};
    // Neither the push nor the redo logs added links. The single line comes from the undo, which
    // removes both.
    QTest::newRow("drawn links taken back")
        << "add_links:ac,ad" << QStringList{"push", "undo", "redo"}
        << QStringList{"log_links_deleted count=2"};
    // clang-format on
}

void UndoCommandsTest::log_lines() {
    QFETCH(QString, command);
    QFETCH(QStringList, steps);
    Document doc;
    Project project;
    project.nodes = {make_node("a", 0, 0), make_node("b", 300, 0), make_node("c", 600, 0),
                     make_node("d", 900, 0)};
    // Deleting a takes ab and ba, count=2, which leaves b only bd, count=1. No link is logged for
    // c, as it has none.
    project.links = {make_link("ab", "a", "b"), make_link("ba", "b", "a"),
                     make_link("bd", "b", "d")};
    doc.state.set_project(project);
    const QString kind = command.section(':', 0, 0);
    const std::vector<std::string> ids = split_ids(command.section(':', 1));
    auto make = [&]() -> QUndoCommand* {
        // The commands here get a log function, which commands() leaves out.
        if (kind == "delete_nodes") return new DeleteNodesCommand(&doc.state, ids, doc.log.fn());
        if (kind == "delete_links") return new DeleteLinksCommand(&doc.state, ids, doc.log.fn());
        if (kind == "add_links") {
            std::vector<Link> links;
            for (const std::string& id : ids) links.push_back(make_link(id, "a", "c"));
            return new AddLinksCommand(&doc.state, links, doc.log.fn());
        }
        // Takes add_node_linked too. The extra link is added in the push step below.
        return new AddNodeCommand(&doc.state, make_node(ids[0], 5, 5), doc.log.fn());
    };
    for (const QString& step : steps) {
        if (step == "push") {
            doc.stack.push(make());
            // The link of a new block comes from elsewhere, as a paste or a drag brings it.
            if (kind == "add_node_linked") doc.state.add_link(make_link("ea", "e", "a"));
        } else if (step == "undo") {
            doc.stack.undo();
        } else {
            doc.stack.redo();
        }
    }
    // QTEST fetches the expected value from the column named "log", so that column needs no QFETCH
    // above.
    QTEST(doc.log.rendered(), "log");
}

void UndoCommandsTest::delete_keeps_its_first_backups() {
    Document doc;
    doc.state.set_project(four_blocks_in_a_ring());
    // The stack owns the command. The pointer stays good for the checks below because nothing is
    // pushed after the undo, which would delete it.
    auto* command = new DeleteNodesCommand(&doc.state, {"b"});
    doc.stack.push(command);
    doc.stack.undo();
    // The restored block changes; a later redo and undo bring back the first backup.
    Node changed = *doc.state.get_node("b");
    // The rename goes straight to the document and not through the stack, so the delete command
    // can still be redone.
    changed.title = "renamed";
    doc.state.set_node(changed);
    // This deletes the renamed block. A backup taken afresh here would make the next undo return
    // "renamed" instead of "b".
    doc.stack.redo();
    doc.stack.undo();
    QCOMPARE(doc.state.get_node("b")->title, std::string("b"));
    // Block b with its links ab and bc. Backups gathered again on the redo would give 2 and 4.
    QCOMPARE(command->removed_nodes().size(), std::size_t{1});
    QCOMPARE(command->removed_links().size(), std::size_t{2});
}

void UndoCommandsTest::an_edit_puts_back_the_links_it_dropped() {
    Document doc;
    Project project;
    Node b = make_node("b", 300, 0, {"in_1", "in_2", "in_3"}, {"out_1"});
    // Aliases are keyed by port name, so renaming the port has to move the key as well.
    b.alias_inputs = {{"in_2", "Level"}};
    project.nodes = {make_node("x", 0, 0, {}, {"out_1"}), b};
    project.links = {make_link("l1", "x", "b", "out_1", "in_1"),
                     make_link("l2", "x", "b", "out_1", "in_2"),
                     make_link("l3", "x", "b", "out_1", "in_3")};
    doc.state.set_project(project);
    // in_2 renamed in place keeps its link and alias; in_3 goes with its link.
    Node after = b;
    // The second place changes from in_2 to level and the third is gone. The alias in after is
    // still keyed in_2, and the edit moves it to level.
    after.inputs = {"in_1", "level"};
    auto* edit = new EditNodeCommand(&doc.state, b, after);
    doc.stack.push(edit);
    // The block, the dropped link and the moved end arrive in a single announcement.
    QCOMPARE(doc.announced.last(), QStringLiteral("node~ports+port_settings b | link- l3 | "
                                                  "link~ends l2"));
    QCOMPARE(doc.state.get_link("l2")->target_port, std::string("level"));
    QCOMPARE(doc.state.get_node("b")->alias_inputs.at("level"), Json("Level"));
    // Only l3 counts as dropped; l2 was kept and given a new end.
    QCOMPARE(edit->dropped_links().size(), std::size_t{1});
    // Clears what the push announced, so the size checked below is the undo's alone.
    doc.announced.clear();
    doc.stack.undo();
    // One announcement; the dropped link back at its place.
    QCOMPARE(doc.announced.size(), 1);
    QCOMPARE(doc.text(), QStringLiteral("x,b|l1,l2,l3"));
    QCOMPARE(doc.state.get_link("l2")->target_port, std::string("in_2"));
    // Compares the whole block, so ports and aliases must both be back as they were.
    QVERIFY(*doc.state.get_node("b") == b);
}

void UndoCommandsTest::each_command_acts_on_its_own_document() {
    // On the heap, so that it can be destroyed while the command made for it still sits on the
    // other document's stack.
    auto* first = new Document;
    Document second;
    first->state.set_project(four_blocks_in_a_ring());
    second.state.set_project(four_blocks_in_a_ring());
    // The command works on the state it was given, not on the document whose stack runs it: a goes
    // from first, with ab and da.
    second.stack.push(new DeleteNodesCommand(&first->state, {"a"}));
    QCOMPARE(first->text(), QStringLiteral("b,c,d|bc,cd"));
    QCOMPARE(second.text(), QStringLiteral("a,b,c,d|ab,bc,cd,da"));
    // A command outliving its document does nothing.
    delete first;
    // The stack still steps back and forward over the command, whose document is gone by now.
    second.stack.undo();
    second.stack.redo();
    QCOMPARE(second.text(), QStringLiteral("a,b,c,d|ab,bc,cd,da"));
}

// Supplies main() with an application object and runs the test class. The .moc include has to
// follow because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(UndoCommandsTest)
#include "tst_undo_commands.moc"
