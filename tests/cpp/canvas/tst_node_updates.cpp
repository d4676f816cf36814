// Blocks from the library and every change of a block, over the fixture library: new blocks
// for library names (bad names included), edits whose links follow the port names and whose
// undo brings back the project as it was, and updates of blocks from their template or module.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>
#include <stdexcept>

#include "canvas/library_sync.hpp"
#include "canvas/undo_commands.hpp"
#include "canvas_test_support.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

using namespace orvs;
using orvs::testing::CanvasFixture;
using orvs::testing::make_link;
using orvs::testing::make_node;

namespace {

// Checks how blocks are created from library names, edited, and refreshed from their template or
// module. Each test loads a small project into a canvas fixture, acts through the fixture's rules,
// its undo stack or the library sync functions, and compares the result as short joined texts. The
// tests share one process-wide setup: storage roots, an environment variable and a temporary user
// library. That setup must exist before the first library lookup and is withdrawn after the last
// test. Edits run through the undo stack and are undone and redone, while library updates are
// expected to leave that stack alone.
const std::string FIXTURE_LIBRARY = ORVS_FIXTURES_DIR "/library";

// An empty item stays visible as two adjacent commas, so a spacer output shows up: out_1, an empty
// name and out_2 give "out_1,,out_2". An empty list gives an empty text.
QString list_text(const std::vector<std::string>& list) {
    QStringList parts;
    for (const std::string& item : list) parts << QString::fromStdString(item);
    return parts.join(',');
}

// Links are written in project order, so comparing two of these texts checks the order of the link
// list as well as its ends. One link reads "l1:x.out_1>b.in_1".
QString links_text(const Project& project) {
    QStringList parts;
    for (const Link& link : project.links) {
        parts << QString::fromStdString(link.id + ":" + link.source_node_id + "." +
                                        link.source_port + ">" + link.target_node_id + "." +
                                        link.target_port);
    }
    return parts.join(' ');
}

// The stored modules of the fixture, and one module whose archive cannot be read.
class BrokenArchiveStore final : public ModuleStore {
public:
    std::vector<std::string> list_saved_module_names() const override {
        return files_.list_saved_module_names();
    }
    bool name_exists_in_module_store(std::string_view name) const override {
        // The name is reported as existing although the fixture files need not hold it, so callers
        // go on to load it and meet the error below. Both checks strip the name, so blanks around
        // it make no difference.
        return py::strip(name) == "Broken" || files_.name_exists_in_module_store(name);
    }
    std::optional<std::string> find_morv_path(std::string_view name) const override {
        return files_.find_morv_path(name);
    }
    std::optional<Project> load_module_project(std::string_view name) const override {
        return files_.load_module_project(name);
    }
    std::optional<Json> load_module_facade(std::string_view name) const override {
        // The throw comes before the file store is asked, so the outcome does not depend on what
        // is on disk. Only the facade fails; the other calls go straight to the file store.
        if (py::strip(name) == "Broken") throw std::runtime_error("module archive is damaged");
        return files_.load_module_facade(name);
    }

private:
    // Holds the real store by value and forwards to it, so each name other than "Broken" behaves
    // as in the other tests.
    FileModuleStore files_;
};

// b has four inputs with settings on in_2, outputs out_1, a spacer and out_2; x feeds it, y
// takes its outputs. Link l7 ends on a port b does not have, l8 on a block that is missing.
Project edit_project(bool block_twice) {
    Node x = make_node("x", 0, 0, {}, {"out_1", "out_2"});
    // The empty output name is the spacer row. It takes a position in the list, so out_2 sits at
    // index 2, which matters for edits that compare old and new names by position.
    Node b = make_node("b", 300, 0, {"enable", "in_1", "in_2", "in_3"}, {"out_1", "", "out_2"},
                       "List_1", "logic");
    b.input_types = {{"enable", "Int"}, {"in_1", "Any"}, {"in_2", "Bool"}, {"in_3", "Int"}};
    // Only in_2 and out_2 carry an alias, and only in_2 is logged and stored. A setting that ends
    // up on the wrong port after an edit therefore shows in the compared text.
    b.alias_inputs = {{"enable", ""}, {"in_1", ""}, {"in_2", "Level"}, {"in_3", ""}};
    b.log_inputs = {{"enable", false}, {"in_1", false}, {"in_2", true}, {"in_3", false}};
    b.store_in_db = {"in_2"};
    // There is no log map for the outputs, so port_settings shows "-" in that place for an output.
    b.output_types = {{"out_1", "Any"}, {"", "Any"}, {"out_2", "Int"}};
    b.alias_outputs = {{"out_1", ""}, {"", ""}, {"out_2", "Count"}};
    Node y = make_node("y", 600, 0, {"in_1"}, {});
    Project project;
    project.nodes = {x, b, y};
    // The second block with id b comes after the first in the list and is placed lower, so lookups
    // by id have to settle on the first one.
    if (block_twice) project.nodes.push_back(make_node("b", 300, 300));
    // The list order differs from the order of the ids, and the stale l7 stands in the middle. An
    // undo that merely appended the dropped links at the end would give a different project text.
    project.links = {make_link("l1", "x", "b", "out_1", "in_1"),
                     make_link("l5", "b", "y", "out_1", "in_1"),
                     make_link("l2", "x", "b", "out_1", "in_2"),
                     make_link("l7", "x", "b", "out_1", "ghost"),
                     make_link("l3", "x", "b", "out_2", "in_2"),
                     make_link("l8", "b", "nowhere", "out_1", "in_1"),
                     make_link("l4", "x", "b", "out_1", "in_3"),
                     make_link("l6", "b", "y", "out_2", "in_1")};
    return project;
}

// "port=type,alias,log flag" of one port, and ",db" when its input is stored.
QString port_settings(const Node& node, PortSide side, const std::string& port) {
    const bool in = side == PortSide::in;
    // A port without an entry in the map gives "-", which keeps it apart from an entry holding an
    // empty text. Flags are written in Python style, as "True" or "False".
    auto text = [&](const Json& map) {
        const auto it = map.find(port);
        return it == map.end() ? QStringLiteral("-") : QString::fromStdString(py::str(*it));
    };
    // For in_2 of the unedited block this builds "in_2=Bool,Level,True" and the stored check below
    // adds ",db". For out_2 it builds "out_2=Int,Count,-".
    QString out = QString::fromStdString(port) + "=" +
                  text(in ? node.input_types : node.output_types) + "," +
                  text(in ? node.alias_inputs : node.alias_outputs) + "," +
                  text(in ? node.log_inputs : node.log_outputs);
    // The stored list names inputs only, so an output that happens to share a name with a stored
    // input must not get the mark.
    if (in &&
        std::find(node.store_in_db.begin(), node.store_in_db.end(), port) != node.store_in_db.end())
        out += ",db";
    return out;
}

// Every link of the document between drawn blocks is drawn, and every drawn wire is a link of
// the document that ends where its ports are drawn now.
void expect_wires_follow_ports(const CanvasFixture& f) {
    // This direction finds missing wires. A link such as l8, whose target block does not exist,
    // has no item at that end and is passed over.
    for (const Link& link : f.state.project.links) {
        if (f.item(link.source_node_id) && f.item(link.target_node_id))
            QVERIFY(f.link_item(link.id));
    }
    // This direction finds wires left behind by a removed link, and wires whose path was not
    // redrawn after a port moved. A failed check returns from this helper only; the test is marked
    // failed but its next statement still runs.
    for (const auto& [id, wire] : f.scene.link_items()) {
        QVERIFY(f.state.get_link(id));
        const Link& link = *f.state.get_link(id);
        NodeItem* source = f.item(link.source_node_id);
        NodeItem* target = f.item(link.target_node_id);
        const QPainterPath path = wire->path();
        // The path starts at the output and ends at the input. Port centres are in the block's own
        // coordinates, so they are mapped to the scene before they are compared with the wire.
        QCOMPARE(path.pointAtPercent(0),
                 source->mapToScene(source->port_center(PortSide::out, link.source_port)));
        QCOMPARE(path.pointAtPercent(1),
                 target->mapToScene(target->port_center(PortSide::in, link.target_port)));
    }
}

}  // namespace

// QtTest runs each private slot as a test, feeds it the rows of the slot with the same name plus
// "_data", and calls initTestCase once before and cleanupTestCase once after all of them.
class NodeUpdatesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void new_blocks_data();
    void new_blocks();
    void edits_follow_port_names_data();
    void edits_follow_port_names();
    void library_updates();
    void a_module_archive_error_reaches_the_caller();

private:
    // Holds the configuration directory and the user library for the whole run, and is deleted
    // with its contents when the test object is destroyed. It has to outlive every test that reads
    // the library.
    QTemporaryDir temp_;
};

// Builds the library the tests see: the read-only fixture entries plus a module and two Custom
// entries written under the temporary directory. The order matters, because the user path is asked
// for after the roots are set.
void NodeUpdatesTest::initTestCase() {
    install_canvas_font_substitutes();
    QVERIFY(temp_.isValid());
    const std::string root = temp_.path().toStdString();
    // Points the configuration lookup into the temporary directory, so a run neither reads nor
    // changes the settings of the person running it.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root + "/config"));
    set_storage_roots(StorageRoots{FIXTURE_LIBRARY, root + "/exe"});
    const QString user_dir = QString::fromStdString(user_block_lib_custom_root());
    // The directory must exist first, because QFile::copy does not create missing parent
    // directories and would return false.
    QVERIFY(QDir().mkpath(user_dir));
    QVERIFY(QFile::copy(QString::fromStdString(FIXTURE_LIBRARY + "/modules/Pump.morv"),
                        user_dir + "/Pump.morv"));
    // A Custom entry with stored inputs, and one whose fields have the wrong types.
    write_oblib(BlockLibKind::Custom, "Stored",
                Json{{"_block_type", "logic"},
                     {"inputs", {"enable", "in_1", "level"}},
                     {"outputs", {"out_1"}},
                     {"store_in_db", {"level"}},
                     {"code", ""}});
    // Here params and inputs are texts, alias_inputs is a list, code is a number, and outputs is a
    // proper list with a number in it. Only output_types has its expected shape.
    write_oblib(BlockLibKind::Custom, "Odd fields",
                Json{{"_block_type", "custom"},
                     {"params", "speed"},
                     {"inputs", "in_9"},
                     {"outputs", {"result", 5}},
                     {"alias_inputs", {"in_1"}},
                     {"output_types", {{"result", "Int"}}},
                     {"code", 7}});
    // Done after both entries are written, so that lookups by name find them.
    reload_custom_library_templates();
}

// Undoes the process-wide setup in the order that matters: the roots and the variable go first,
// and the reload afterwards reads the library without the temporary entries.
void NodeUpdatesTest::cleanupTestCase() {
    set_storage_roots(std::nullopt);
    qunsetenv("XDG_CONFIG_HOME");
    reload_custom_library_templates();
}

// Each row gives a list of names, the expected text of each block, and the warnings that must
// appear. The names of one row share a document, so a later name meets the titles of the earlier
// ones.
void NodeUpdatesTest::new_blocks_data() {
    QTest::addColumn<QStringList>("names");  // created one after the other
    // Per block: title | type | inputs | outputs | library source | store-in-DB | code
    QTest::addColumn<QStringList>("blocks");
    // Each text listed here has to be logged during the row, as QtTest fails a test whose ignored
    // message never arrives.
    QTest::addColumn<QStringList>("warnings");

    const QStringList none;
    // clang-format off
    QTest::newRow("a connection template three times")
        << QStringList{"TCP_Client", "TCP_Client", "TCP_Client"}
        << QStringList{"TCP_Client|connection|tx,connect|rx,status|TCP_Client||",
                       "TCP_Client_1|connection|tx,connect|rx,status|TCP_Client||",
                       "TCP_Client_2|connection|tx,connect|rx,status|TCP_Client||"} << none;
    // The title and the library source both come out without the blanks.
    QTest::newRow("blanks around a name")
        << QStringList{"  Relay board  "}
        << QStringList{"Relay board|logic|enable,in_1|out_1|Relay board||"} << none;
    // The match ignores case. The title comes from the kind of connection and not from the given
    // name, and the library source stays empty because no entry was found.
    QTest::newRow("an unknown name with udp in it")
        << QStringList{"my UDP thing", "my UDP thing"}
        << QStringList{"udp_connection|connection|in_1|out_1|||",
                       "udp_connection_1|connection|in_1|out_1|||"} << none;
    // This kind of block gets no inputs at all, which is why the third field is empty.
    QTest::newRow("an init block without template")
        << QStringList{"initial values"} << QStringList{"init_block|init||out_1|||"} << none;
    // The title "Start" is already taken by a block on another sheet, so the new one becomes
    // "Start_1" while its library source stays "Start". The code comes from the template.
    QTest::newRow("an init template")
        << QStringList{"Start"}
        << QStringList{"Start_1|init||out_1|Start||ctx.set_output('out_1', 1)"} << none;
    // The sixth field is empty although the entry names "level" as stored. The port itself is
    // still taken over.
    QTest::newRow("a template's stored inputs are not taken")
        << QStringList{"Stored"} << QStringList{"Stored|logic|enable,in_1,level|out_1|Stored||"}
        << none;
    // The output list starts with an empty name, so it reads ",out_1". The blanks around the
    // second name are dropped before the lookup, and only the title tells the two instances apart.
    QTest::newRow("a stored module gives an instance")
        << QStringList{"Pump", " Pump "}
        << QStringList{"Pump|module|enable,in_1|,out_1|Pump||", "Pump_1|module|enable,in_1|,out_1|Pump||"}
        << none;
    // The unusable inputs text falls back to the default enable and in_1. The outputs are a real
    // list, so they are used, and the number 5 in it becomes the port name "5" without a warning.
    QTest::newRow("fields of the wrong type keep the defaults")
        << QStringList{"Odd fields"}
        << QStringList{"Odd fields|custom|enable,in_1|result,5|Odd fields||"}
        << QStringList{"\u00abOdd fields\u00bb: \"params\" is not a map",
                       "\u00abOdd fields\u00bb: \"code\" is not a text",
                       "\u00abOdd fields\u00bb: \"inputs\" is not a list",
                       "\u00abOdd fields\u00bb: \"alias_inputs\" is not a map"};
    // A blank name is treated like an empty one. Both fall back to a plain logic block, and the
    // second needs the suffix to stay unique.
    QTest::newRow("empty and blank names")
        << QStringList{"", "   "}
        << QStringList{"logic_block|logic|enable,in_1|out_1|||",
                       "logic_block_1|logic|enable,in_1|out_1|||"} << none;
    // The long name must not end up in the title; the block gets the short default one.
    QTest::newRow("a name of 10,000 characters")
        << QStringList{QString(10000, 'n')} << QStringList{"logic_block|logic|enable,in_1|out_1|||"}
        << none;
    QTest::newRow("control characters")
        << QStringList{"a\u0001b\nssh\u0007/../x"}
        << QStringList{"ssh_connection|connection|in_1|out_1|||"} << none;
    QTest::newRow("a name that matches nothing")
        << QStringList{"Nothing here"} << QStringList{"logic_block|logic|enable,in_1|out_1|||"}
        << none;
    // clang-format on
}

// Creates the blocks of one row one after the other and adds each to the document before the next
// is made. Creation and adding are separate steps, and the checks in between show that creation
// alone changes nothing.
void NodeUpdatesTest::new_blocks() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, blocks);
    QFETCH(QStringList, warnings);
    // The file store is passed in so that a name such as "Pump" can be found as a stored module.
    CanvasFixture f(std::make_shared<FileModuleStore>());
    Project project;
    // The active sheet is "Other" while the existing block stands on "List_1". A new block must
    // land on the first and still avoid titles used on the second.
    project.meta = {{"sheet_names", {"List_1", "Other"}}, {"sheet_name", "Other"}};
    // Titles are unique over every sheet.
    Node start = make_node("other", 0, 0, {}, {}, "List_1");
    start.title = "Start";
    project.nodes = {start};
    f.load(project);
    // The warnings contain characters that could be read as a pattern, so they are escaped and
    // matched literally. They are registered before the blocks are made, because a message logged
    // earlier would not be caught.
    for (const QString& warning : warnings)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));

    for (int i = 0; i < names.size(); ++i) {
        // The x position grows with the index, so the third block is expected at 20 and a position
        // left over from the block before would show.
        const Node node = f.rules().create_node_model(names[i].toStdString(), QPointF(10 * i, -5));
        const QString shown =
            QStringList{QString::fromStdString(node.title),
                        QString::fromStdString(node.block_type),
                        list_text(node.inputs),
                        list_text(node.outputs),
                        QString::fromStdString(node.library_source_id.value_or("")),
                        list_text(node.store_in_db),
                        QString::fromStdString(node.code)}
                .join('|');
        QCOMPARE(shown, blocks[i]);
        // A new random id, placed at the point on the active sheet; nothing added yet.
        const QUuid id(QString::fromStdString(node.id));
        QCOMPARE(id.version(), QUuid::Random);
        // The id must be stored in the canonical form without braces, which the round trip through
        // QUuid checks.
        QCOMPARE(QString::fromStdString(node.id), id.toString(QUuid::WithoutBraces));
        QCOMPARE(node.x, 10.0 * i);
        QCOMPARE(node.y, -5.0);
        QCOMPARE(node.sheet_name, std::string("Other"));
        QVERIFY(!node.locked && !node.commented);
        // The document holds the "Start" block plus the i blocks pushed so far, so creating a
        // block has not added it. For the third name the count is 3.
        QCOMPARE(f.state.project.nodes.size(), std::size_t(1 + i));
        if (node.block_type == "logic" || node.block_type == "custom" ||
            node.block_type == "module") {
            // Logic, custom and module blocks must have enable as their first input, typed "Int".
            // Connection and init blocks are left out because they have no such port.
            QCOMPARE(node.inputs.front(), std::string("enable"));
            QCOMPARE(node.input_types.at("enable"), Json("Int"));
        }
        // Every port of a block without template starts with an empty alias and no log flag.
        if (!node.library_source_id) {
            for (const std::string& port : node.inputs) {
                QCOMPARE(node.alias_inputs.at(port), Json(""));
                QCOMPARE(node.log_inputs.at(port), Json(false));
            }
            QCOMPARE(node.output_types.at("out_1"), Json("Any"));
        }
        // Pushing runs the command at once, so the title is taken when the next name is handled: a
        // second "TCP_Client" then becomes "TCP_Client_1". The stack owns the command.
        f.stack.push(new AddNodeCommand(&f.state, node));
    }
}

// Each row gives the port names after the edit as comma lists, the lock flag, and the links and
// one port's settings expected afterwards. The rows together describe when a changed name counts
// as a rename and when it counts as a removal.
void NodeUpdatesTest::edits_follow_port_names_data() {
    QTest::addColumn<QString>("inputs");
    QTest::addColumn<QString>("outputs");
    QTest::addColumn<bool>("lock");
    QTest::addColumn<bool>("block_twice");
    QTest::addColumn<QString>("links");  // after the edit
    // The text port_settings gives for one port. A leading "out:" selects the output side; without
    // it the port is an input.
    QTest::addColumn<QString>("settings");

    // The unchanged port lists of block b, for rows that edit only the other side. In the first
    // row in_2 gives way to "level" at the same position, so l2 and l3 move with it, and l7 goes
    // because "ghost" is no port.
    const QString in = "enable,in_1,in_2,in_3";
    const QString out = "out_1,,out_2";
    // clang-format off
    QTest::newRow("a rename in place keeps links and settings")
        << "enable,in_1,level,in_3" << out << false << false
        << "l1:x.out_1>b.in_1 l5:b.out_1>y.in_1 l2:x.out_1>b.level l3:x.out_2>b.level "
           "l8:b.out_1>nowhere.in_1 l4:x.out_1>b.in_3 l6:b.out_2>y.in_1"
        << "level=Bool,Level,True,db";
    // Index 2 changes from in_2 to in_3, but in_3 was a port before, so this is no rename. Links
    // l2 and l3 are dropped, l4 stays on in_3, and in_3 keeps its own type "Int" instead of taking
    // "Bool".
    QTest::newRow("a removed port drops its links while the next moves up")
        << "enable,in_1,in_3" << out << false << false
        << "l1:x.out_1>b.in_1 l5:b.out_1>y.in_1 l8:b.out_1>nowhere.in_1 l4:x.out_1>b.in_3 "
           "l6:b.out_2>y.in_1"
        << "in_3=Int,,False";
    // Both names exist before and after, so the name wins over the position. Treating it as two
    // renames would exchange the links of in_1 and in_2.
    QTest::newRow("swapped names keep links on their names")
        << "enable,in_2,in_1,in_3" << out << false << false
        << "l1:x.out_1>b.in_1 l5:b.out_1>y.in_1 l2:x.out_1>b.in_2 l3:x.out_2>b.in_2 "
           "l8:b.out_1>nowhere.in_1 l4:x.out_1>b.in_3 l6:b.out_2>y.in_1"
        << "in_2=Bool,Level,True,db";
    // No port changes here, yet l7 is still dropped. Link l8 stays, because its end on b is a real
    // port and only the far block is absent.
    QTest::newRow("a lock change drops only the link that was already stale")
        << in << out << true << false
        << "l1:x.out_1>b.in_1 l5:b.out_1>y.in_1 l2:x.out_1>b.in_2 l3:x.out_2>b.in_2 "
           "l8:b.out_1>nowhere.in_1 l4:x.out_1>b.in_3 l6:b.out_2>y.in_1"
        << "in_2=Bool,Level,True,db";
    // Index 2 changes from out_2 to a new name, so l6 now starts at "total", and the type and the
    // alias move along.
    QTest::newRow("an output renamed in place")
        << in << "out_1,,total" << false << false
        << "l1:x.out_1>b.in_1 l5:b.out_1>y.in_1 l2:x.out_1>b.in_2 l3:x.out_2>b.in_2 "
           "l8:b.out_1>nowhere.in_1 l4:x.out_1>b.in_3 l6:b.total>y.in_1"
        << "out:total=Int,Count,-";
    // The index of out_2 changes from 2 to 1, but the name is known, so it is followed by name.
    // Only the empty name disappears, and no link used it.
    QTest::newRow("the spacer row removed: out_2 moves up and keeps its links")
        << in << "out_1,out_2" << false << false
        << "l1:x.out_1>b.in_1 l5:b.out_1>y.in_1 l2:x.out_1>b.in_2 l3:x.out_2>b.in_2 "
           "l8:b.out_1>nowhere.in_1 l4:x.out_1>b.in_3 l6:b.out_2>y.in_1"
        << "out:out_2=Int,Count,-";
    // At index 2 the new name in_1 is already a port, so in_2 counts as removed. Its links l2 and
    // l3 go instead of being added to in_1, and in_1 keeps its own type, alias and flag.
    QTest::newRow("a repeated port name is no rename")
        << "enable,in_1,in_1,in_3" << out << false << false
        << "l1:x.out_1>b.in_1 l5:b.out_1>y.in_1 l8:b.out_1>nowhere.in_1 l4:x.out_1>b.in_3 "
           "l6:b.out_2>y.in_1"
        << "in_1=Any,,False";
    // The expected links and settings equal those of the plain rename, so the second block with
    // that id must not disturb the edit.
    QTest::newRow("a block id present twice")
        << "enable,in_1,level,in_3" << out << false << true
        << "l1:x.out_1>b.in_1 l5:b.out_1>y.in_1 l2:x.out_1>b.level l3:x.out_2>b.level "
           "l8:b.out_1>nowhere.in_1 l4:x.out_1>b.in_3 l6:b.out_2>y.in_1"
        << "level=Bool,Level,True,db";
    // clang-format on
}

// Runs one row through apply, undo, redo and undo again. After each step up to the redo the drawn
// wires are checked as well as the document, since both have to follow the port names.
void NodeUpdatesTest::edits_follow_port_names() {
    QFETCH(QString, inputs);
    QFETCH(QString, outputs);
    QFETCH(bool, lock);
    QFETCH(bool, block_twice);
    QFETCH(QString, links);
    QFETCH(QString, settings);
    CanvasFixture f;
    f.load(edit_project(block_twice));
    // The whole project as text, taken before the edit. Comparing against it after an undo covers
    // the links, their order and the settings maps at once.
    const std::string before_text = project_to_json_text(f.state.project);
    const Node before = *f.state.get_node("b");
    // The block editor hands over the block with new port names and the old settings maps.
    Node after = before;
    after.inputs.clear();
    // Splitting keeps empty parts, so the two adjacent commas of the output list give the spacer
    // its empty name back.
    for (const QString& port : inputs.split(',')) after.inputs.push_back(port.toStdString());
    after.outputs.clear();
    for (const QString& port : outputs.split(',')) after.outputs.push_back(port.toStdString());
    after.locked = lock;

    // Each edit, undo and redo is announced once, however many links move or go.
    QSignalSpy changes(&f.state, &ProjectState::project_changed);
    auto* edit = new EditNodeCommand(&f.state, before, after);
    // The stack takes ownership and runs the command at once, so the edit is in the document when
    // push returns.
    f.stack.push(edit);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(f.stack.text(0), QStringLiteral("Edit Block"));
    const QString after_links = links_text(f.state.project);
    QCOMPARE(after_links, links);
    // A reference into the document, read only until the undo below puts the old block back.
    const Node& edited = *f.state.get_node("b");
    // Has to be read before the comparison, because remove changes the settings text itself.
    // Inside the comparison the port name is cut out correctly whether or not the prefix is
    // already gone.
    const bool output = settings.startsWith("out:");
    QCOMPARE(port_settings(edited, output ? PortSide::out : PortSide::in,
                           settings.section('=', 0, 0).remove("out:").toStdString()),
             settings.remove("out:"));
    QCOMPARE(f.item("b")->inputs(), edited.inputs);
    QCOMPARE(f.item("b")->locked(), lock);
    expect_wires_follow_ports(f);
    QVERIFY(f.log.lines.empty());

    f.stack.undo();
    QCOMPARE(changes.count(), 2);
    // Brings back dropped links too, among them the stale l7, each at its old place in the list.
    QCOMPARE(project_to_json_text(f.state.project), before_text);
    QCOMPARE(f.item("b")->inputs(), before.inputs);
    expect_wires_follow_ports(f);
    f.stack.redo();
    QCOMPARE(changes.count(), 3);
    // The redo must give the same links as the first run, though it starts from a document that
    // was restored by an undo.
    QCOMPARE(links_text(f.state.project), after_links);
    expect_wires_follow_ports(f);
    f.stack.undo();
    QCOMPARE(project_to_json_text(f.state.project), before_text);
    // Wires are drawn for every recorded link whose ends are drawn, the stale one included.
    QCOMPARE(f.scene.link_items().size(), std::size_t(7));
}

// Walks one project through the three ways of updating: the entry of one block, all entries, and a
// changed template handed over directly. The steps build on each other, so later expectations rely
// on the earlier updates.
void NodeUpdatesTest::library_updates() {
    CanvasFixture f(std::make_shared<FileModuleStore>());
    Project project;
    project.meta = {{"sheet_names", {"List_1", "Other"}}, {"sheet_name", "List_1"}};
    // The block has only enable, while its library entry also has in_1, so an update is visible as
    // an added input. The "mode" parameter stands for a value the user set, which must survive.
    Node r1 = make_node("r1", 0, 0, {"enable"}, {"out_1"}, "List_1", "logic");
    r1.title = "Relay board";
    r1.library_source_id = "Relay board";
    r1.params = {{"mode", "manual"}};
    // This block has no library source and stands on a sheet that is not active. It is meant to be
    // reached through its title without the number.
    Node r2 = make_node("r2", 0, 0, {"enable"}, {"out_1"}, "Other", "logic");
    r2.title = "Relay board_1";  // found by its title
    Node p1 = make_node("p1", 300, 0, {"enable", "in_1"}, {"out_1"}, "List_1", "logic");
    p1.library_source_id = "Pump logic";
    Node m = make_node("m", 600, 0, {"enable"}, {}, "List_1", "module");
    // The module is named in the parameters as well as in the library source, and "speed" is a
    // value of this instance that the update must not lose.
    m.params = {{"module_name", "Pump"}, {"speed", "3"}};
    m.library_source_id = "Pump";
    Node plain = make_node("plain", 900, 0, {"in_1"}, {"out_1"});
    project.nodes = {r1, r2, p1, m, plain};
    // Ends on enable, a port that exists before and after the update, so this link has to survive
    // every update.
    project.links = {make_link("keep", "p1", "r1", "out_1", "enable")};
    f.load(project);
    const Node plain_before = *f.state.get_node("plain");

    // One block's entry: every block of that entry, on every sheet.
    const auto one = update_node_from_library(f.state, *f.store, "r2");
    QVERIFY(one);
    QCOMPARE(one->first, std::string("Relay board"));
    QCOMPARE(one->second, 2);
    QCOMPARE(f.state.get_node("r1")->inputs, (std::vector<std::string>{"enable", "in_1"}));
    QCOMPARE(f.state.get_node("r1")->params.at("mode"), Json("manual"));
    // Finding the block by its title also writes the library source into it.
    QCOMPARE(f.state.get_node("r2")->library_source_id, std::optional<std::string>("Relay board"));
    QCOMPARE(f.item("r2")->inputs(), (std::vector<std::string>{"enable", "in_1"}));
    // The block's item got its new ports while hidden on the other sheet; updating it must not
    // make it visible.
    QVERIFY(!f.item("r2")->isVisible());
    QVERIFY(f.item("r1")->isVisible());

    // A block that belongs to no entry and an id that does not exist both give an empty result,
    // not an error.
    QVERIFY(!update_node_from_library(f.state, *f.store, "plain"));
    QVERIFY(!update_node_from_library(f.state, *f.store, "missing"));

    // Every entry once, in the order first met; a module counts its instances.
    const auto all = update_all_nodes_from_library(f.state, *f.store);
    // Four blocks were updated, r1, r2, p1 and m, but they come from three entries, so the list
    // below has three names.
    QCOMPARE(all.first, 4);
    QCOMPARE(list_text(all.second), QStringLiteral("Relay board,Pump logic,Pump"));
    QCOMPARE(f.state.get_node("p1")->code,
             std::string("ctx.set_output('out_1', ctx.get_input('in_1'))"));
    // Read only until the next block is added below, because growing the node list can move its
    // elements.
    const Node& instance = *f.state.get_node("m");
    QCOMPARE(instance.inputs, (std::vector<std::string>{"enable", "in_1"}));
    QCOMPARE(instance.params.at("speed"), Json("3"));
    QCOMPARE(f.item("m")->outputs(), instance.outputs);
    QVERIFY(*f.state.get_node("plain") == plain_before);
    QCOMPARE(links_text(f.state.project), QStringLiteral("keep:p1.out_1>r1.enable"));
    // Library updates are no undo steps.
    QCOMPARE(f.stack.count(), 0);
    QVERIFY(f.state.dirty());

    // A template with stored inputs: a new block has none, an update brings them in.
    Node stored = f.rules().create_node_model("Stored", QPointF(0, 300));
    QVERIFY(stored.store_in_db.empty());
    f.stack.push(new AddNodeCommand(&f.state, stored));
    // The new block is found by its generated id, so it must have been added to the document
    // first.
    const auto synced = update_node_from_library(f.state, *f.store, stored.id);
    QVERIFY(synced);
    QCOMPARE(f.state.get_node(stored.id)->store_in_db, std::vector<std::string>{"level"});

    // The window's sync after saving a template: the blocks of that entry only.
    Json templ = *node_template_for_library_name("Relay board");
    templ["code"] = "# new code";
    // The blanks around the name show that it is trimmed before blocks are matched against it.
    apply_library_template_to_synced_nodes(f.state, *f.store, " Relay board ", templ);
    QCOMPARE(f.state.get_node("r1")->code, std::string("# new code"));
    QCOMPARE(f.state.get_node("r2")->code, std::string("# new code"));
    QVERIFY(f.state.get_node("p1")->code != "# new code");
}

// The module error must not be swallowed by any of the three entry points: updating all, updating
// one, or creating a block. The broken block stands between two good ones to show where the update
// stops.
void NodeUpdatesTest::a_module_archive_error_reaches_the_caller() {
    CanvasFixture f(std::make_shared<BrokenArchiveStore>());
    Project project;
    Node r1 = make_node("r1", 0, 0, {"enable"}, {"out_1"}, "List_1", "logic");
    r1.library_source_id = "Relay board";
    Node broken = make_node("broken", 300, 0, {"enable"}, {}, "List_1", "module");
    broken.params = {{"module_name", "Broken"}};
    broken.library_source_id = "Broken";
    Node r2 = make_node("r2", 600, 0, {"enable"}, {"out_1"}, "List_1", "logic");
    // Comes from the "Start" entry, which is met after the broken one, so this block must not have
    // been reached.
    r2.library_source_id = "Start";
    project.nodes = {r1, broken, r2};
    f.load(project);
    const Node broken_before = *f.state.get_node("broken");
    const Node r2_before = *f.state.get_node("r2");

    QVERIFY_THROWS_EXCEPTION(std::runtime_error, update_all_nodes_from_library(f.state, *f.store));
    // Blocks before the failure are updated, the failing one and those after are untouched.
    QCOMPARE(f.state.get_node("r1")->inputs, (std::vector<std::string>{"enable", "in_1"}));
    QVERIFY(*f.state.get_node("broken") == broken_before);
    QVERIFY(*f.state.get_node("r2") == r2_before);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             update_node_from_library(f.state, *f.store, "broken"));
    QVERIFY(*f.state.get_node("broken") == broken_before);
    // Creating a block for the name takes the same route to the store and fails with the same
    // exception type instead of falling back to a default block.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, f.rules().create_node_model("Broken", QPointF()));
}

// Supplies the main function. The moc output is included below it because a class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_MAIN(NodeUpdatesTest)
#include "tst_node_updates.moc"
