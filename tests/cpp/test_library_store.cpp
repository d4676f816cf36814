// The block catalogue, the Custom library store with its migration, the template caches and the
// template merge, over the fixture library and a temporary user folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "file_size_limit.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_bundle.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/paths.hpp"

using namespace orvs;

namespace {

// Resource root of the fixture library. The tests change files only under their own temporary
// folder, so this library reads the same for each of them.
const std::string FIXTURES = std::string(ORVS_FIXTURES_DIR) + "/library";

// Creates the parent folder first, since an output stream cannot open a file in a folder that does
// not exist; the folder of the older store is made this way. An existing file is replaced, binary
// mode keeps the bytes as given, and the stream closes on return, so the next lookup reads a
// complete file.
void put(const std::string& path, const std::string& bytes) {
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

Node node_from(const char* json) { return Node::from_dict(py::json_loads(json)); }

// Turns a list into one JSON string, so that a comparison covers order and duplicates as well as
// content, and a failure prints both lists whole.
std::string dump_list(const std::vector<std::string>& list) { return Json(list).dump(); }

// Gives each test its own configuration folder, resource root and user folder. The roots, the
// environment variable and the template caches belong to the whole process, so SetUp points them
// at the temporary folder and TearDown has to put them back. A file that a test adds later reaches
// the template caches through another reload.
class LibraryStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        root = temp.path().toStdString();
        // Has to be set before anything asks for the older single-file store, whose path lies
        // under this folder. Otherwise the migration could pick up the configuration of the person
        // who runs the tests.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root + "/config"));
        set_storage_roots(StorageRoots{FIXTURES, root + "/exe"});
        user_dir = root + "/exe/block_lib/custom";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(user_dir)));
        // "Pump" is a module file and not an .oblib entry. Several tests depend on this: the name
        // counts as taken in the Custom library, yet the functions for .oblib entries do not find
        // it.
        ASSERT_TRUE(QFile::copy(QString::fromStdString(FIXTURES + "/modules/Pump.morv"),
                                QString::fromStdString(user_dir + "/Pump.morv")));
        // Comes last, because the caches are to be filled from the roots and the user folder set
        // up above.
        reload_custom_library_templates();
    }
    // The roots are reset before the reload, so the caches are filled from the default places
    // again. In the other order they would keep entries of the temporary folder, which is deleted
    // when the fixture is destroyed.
    void TearDown() override {
        set_storage_roots(std::nullopt);
        qunsetenv("XDG_CONFIG_HOME");
        reload_custom_library_templates();
    }

    QTemporaryDir temp;
    std::string root;
    std::string user_dir;
    FileModuleStore store;
};

TEST_F(LibraryStore, NameRulesRefuseWithTheirMessages) {
    const std::string pattern = "Допустимы буквы, цифры, пробел, «-», «_», «.», круглые скобки.";
    const std::string taken = "Такое имя уже занято стандартным блоком библиотеки.";
    // An empty message means that the name is accepted. Length is measured after stripping the
    // ends, but inner spaces count: 40 letters, 41 spaces and "b" make 82 characters and are
    // refused. Parentheses are allowed inside a name, while "(A)" is refused for starting with
    // one. " Start " is stripped first and then found to be taken.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Насос (2) ", ""},
        {".tmp-1", ""},
        {"Relay board", ""},  // include names are not reserved
        {"Ёлка ёж", ""},
        {"٣ digits", ""},
        {std::string(80, 'a'), ""},
        {std::string(81, 'a'), "Имя не длиннее 80 символов."},
        {std::string(40, 'a') + std::string(41 * 1, ' ') + "b", "Имя не длиннее 80 символов."},
        {"   ", "Введите имя блока."},
        {"(A)", pattern},
        {"A/B", pattern},
        {"A:B", pattern},
        {"A\tB", pattern},
        {"TCP_Client", taken},
        {"Custom_Code", taken},
        {" Start ", taken},
        {"Pump", "Модуль «Pump» уже есть в библиотеке Custom."},
    };
    for (const auto& [name, message] : cases) {
        try {
            // Both outcomes are checked. A name that is accepted must come back stripped and must
            // have had no message expected; a refusal goes to the catch block, where an empty
            // expected message fails the comparison.
            EXPECT_EQ(validate_custom_library_block_name(name, store), py::strip(name));
            EXPECT_EQ(message, "") << name;
        } catch (const LibraryError& error) {
            EXPECT_EQ(error.what(), message) << name;
        }
    }
    // With the last argument true, a name already present in the Custom library passes, and it is
    // still stripped. The same module name is refused in the table above, where the argument is
    // left out.
    EXPECT_EQ(validate_custom_library_block_name(" Pump", store, true), "Pump");
}

TEST_F(LibraryStore, OlderSingleFileStoreMigratesOnce) {
    const std::string legacy = legacy_custom_store_path();
    EXPECT_EQ(legacy, root + "/config/ORVS/custom_library_blocks.json");
    // This entry is in the folder before the migration, so the "B" of the older store collides
    // with it. The newer file has to win.
    put(user_dir + "/b.oblib", R"({"version": 1, "name": "B", "template": {"code": "mine"}})");
    put(legacy, R"({"entries": [
        {"name": " A ", "template": {"code": "first"}},
        {"name": "B", "template": {"code": "legacy"}},
        {"name": "A", "template": {"code": "second"}},
        {"name": "  ", "template": {"code": "blank"}},
        {"name": "C", "template": "not an object"},
        "junk"]})");
    // Loading the templates is what runs the migration. " A " and "A" are one name after
    // stripping, and the later entry wins, hence "second". The blank name, the template that is
    // not an object and the bare string are skipped without stopping the rest.
    const TemplateMap custom = load_custom_templates();
    EXPECT_EQ(custom.at("A").at("code"), "second");
    EXPECT_EQ(custom.at("B").at("code"), "mine");
    EXPECT_FALSE(custom.count("C"));
    // "A" is written once: its own file plus the existing "B".
    EXPECT_EQ(QDir(QString::fromStdString(user_dir)).entryList({"*.oblib"}, QDir::Files).size(), 2);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(legacy)));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(legacy + ".migrated_bak")));

    // A store that does not read stays where it is and fails nobody.
    put(legacy, R"({"entries": {"name": "Z"}})");
    // This store is valid JSON, but its "entries" is an object where a list is expected. The next
    // one is not JSON at all, and both have to be passed over without an exception.
    EXPECT_NO_THROW(ensure_migrated_legacy_json());
    put(legacy, "{broken");
    EXPECT_FALSE(list_saved_custom_block_names(store).empty());
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(legacy)));
}

// An entry that cannot be written (a full disk) keeps the older store in place; the next call
// writes what is missing and only then sets the store aside.
TEST_F(LibraryStore, OlderStoreStaysUntilEveryEntryIsWritten) {
    const std::string legacy = legacy_custom_store_path();
    // The code alone is 100 KiB, above the 64 KiB limit set below, while the "Small" entry stays
    // far under it. One entry can therefore be written and the other cannot.
    const std::string big(100 * 1024, 'x');
    const std::string big_entry = R"({"name": "Big", "template": {"code": ")" + big + R"("}})";
    // Has to be written before the limit is set, because this file holds the big entry and is
    // itself larger than 64 KiB.
    put(legacy,
        R"({"entries": [{"name": "Small", "template": {"code": "s"}}, )" + big_entry + "]}");
    {
        // The limit lasts for this block only. The load after it runs without the limit and can
        // finish the migration.
        FileSizeLimit limit(64 * 1024);
        const TemplateMap custom = load_custom_templates();
        EXPECT_EQ(custom.at("Small").at("code"), "s");
        EXPECT_FALSE(custom.count("Big"));
    }
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(legacy)));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(legacy + ".migrated_bak")));

    // The second run finds "Small" already in the folder and adds "Big". The count of two files
    // shows that the retry made no second copy of "Small".
    const TemplateMap custom = load_custom_templates();
    EXPECT_EQ(custom.at("Big").at("code"), big);
    EXPECT_EQ(QDir(QString::fromStdString(user_dir)).entryList({"*.oblib"}, QDir::Files).size(), 2);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(legacy)));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(legacy + ".migrated_bak")));
}

TEST_F(LibraryStore, ViewsListCatalogueCustomAndIncludeNames) {
    // The name inside the file counts, not the file name: "start_copy.oblib" is listed as "Relay
    // board". That is also an include name, so the entry tests how the views treat a name with two
    // sources.
    put(user_dir + "/start_copy.oblib", R"({"name": "Relay board", "template": {"code": "x"}})");
    const std::vector<std::string> all = all_blocks(store);
    // Catalogue names come first, then the Custom entries and modules, then the remaining include
    // names. "Relay board" is in both of the last two groups and is listed once, at its Custom
    // place.
    EXPECT_EQ(dump_list(all),
              dump_list({"Start", "TCP_Client", "TCP_Server", "UDP_Client", "WebSocket_Client",
                         "WebSocket_Server", "SSH_Client", "COM_Connect", "relay_orvic", "ir_orvic",
                         "Custom_Code", "Pump", "Pump logic", "Relay board", "Relay board x",
                         "Shared", "Gate", "Old flat"}));
    // An empty view name means the whole list, as does the view of all blocks, whereas an unknown
    // view name gives an empty list and not the whole one.
    EXPECT_EQ(blocks_for_library_view("", store), all);
    EXPECT_EQ(blocks_for_library_view(LIBRARY_VIEW_ALL, store), all);
    EXPECT_TRUE(blocks_for_library_view("lib:other", store).empty());
    EXPECT_EQ(blocks_for_library_view(LIBRARY_VIEW_NETWORKS, store), library_network_block_names());
    // Each view is built from its own source, so "Relay board" appears both here and in the Custom
    // view below, although the full list holds it once.
    EXPECT_EQ(dump_list(blocks_for_library_view(LIBRARY_VIEW_BUILTIN, store)),
              dump_list({"Start", "Custom_Code", "Gate", "Old flat", "Relay board"}));
    EXPECT_EQ(dump_list(blocks_for_library_view(LIBRARY_VIEW_CUSTOM_USER, store)),
              dump_list({"Pump", "Pump logic", "Relay board", "Relay board x", "Shared"}));
}

TEST_F(LibraryStore, AddUpdateAndRemoveCustomEntries) {
    // Refused because a module has this name, even though no .oblib entry does.
    EXPECT_THROW(add_custom_block("Pump", Json{{"code", ""}}, store), LibraryError);
    const std::string path = add_custom_block(" Мой блок ", Json{{"code", "v1"}}, store);
    // A Cyrillic name ends up in a file called "block.oblib", so the file name cannot be turned
    // back into the entry name. Lookups have to use the name stored in the file.
    EXPECT_EQ(QFileInfo(QString::fromStdString(path)).fileName().toStdString(), "block.oblib");
    // The first function looks at .oblib entries alone, the second also at modules, so "Pump"
    // exists for one and not for the other. A blank name exists for neither a user nor a caller
    // that forgot to check it.
    EXPECT_TRUE(name_exists_in_custom_oblib_store("Мой блок"));
    EXPECT_TRUE(name_exists_in_custom_store("Pump", store));
    EXPECT_FALSE(name_exists_in_custom_oblib_store("Pump"));
    EXPECT_FALSE(name_exists_in_custom_store(" ", store));

    update_custom_block_template("Мой блок", Json{{"code", "v2"}});
    EXPECT_EQ(get_saved_custom_template(" Мой блок")->at("code"), "v2");
    EXPECT_EQ(get_saved_custom_template("Nothing"), std::nullopt);
    try {
        // An update does not create a missing entry, it throws. The failure on the next line is
        // reached only if no exception came, and the message carries the stripped name.
        update_custom_block_template(" Nothing ", Json::object());
        ADD_FAILURE();
    } catch (const LibraryError& error) {
        EXPECT_STREQ(error.what(), "Запись «Nothing» не найдена в пользовательской библиотеке.");
    }
    EXPECT_THROW(update_custom_block_template("  ", Json::object()), LibraryError);

    put(user_dir + "/dup1.oblib", R"({"name": "Twice", "template": {"code": "1"}})");
    put(user_dir + "/dup2.oblib", R"({"name": "Twice", "template": {"code": "2"}})");
    // Removal goes by entry name, so both files that hold "Twice" must go; leaving one would bring
    // the entry back at the next lookup. The blank name is skipped, and the module "Pump" stays
    // because this call removes .oblib entries only.
    remove_saved_custom_blocks({"  ", "Twice", "Pump"});
    EXPECT_FALSE(name_exists_in_custom_oblib_store("Twice"));
    EXPECT_TRUE(store.name_exists_in_module_store("Pump"));
    EXPECT_TRUE(name_exists_in_custom_oblib_store("Мой блок"));
}

TEST_F(LibraryStore, ReadersNeverSeeAHalfDoneReload) {
    const auto full = library_template_caches();
    const std::size_t custom = full->CUSTOM_LIBRARY_TEMPLATES.size();
    const std::size_t include = full->INCLUDE_LIBRARY_TEMPLATES.size();
    const std::size_t network = full->NETWORK_LIBRARY_TEMPLATES.size();
    // None of the three caches may be empty here. With an empty one, a reader that saw it cleared
    // in the middle of a reload would look the same as one that saw it full.
    ASSERT_GT(custom * include * network, 0u);
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        for (int i = 0; i < 20; ++i) {
            reload_custom_library_templates();
        }
        done = true;
    });
    int partial = 0;
    while (!done) {
        // The three sizes are read from one snapshot, so they must belong to the same state.
        // Asking for the caches anew for each size could mix two reloads.
        const auto seen = library_template_caches();
        partial += seen->CUSTOM_LIBRARY_TEMPLATES.size() != custom ||
                   seen->INCLUDE_LIBRARY_TEMPLATES.size() != include ||
                   seen->NETWORK_LIBRARY_TEMPLATES.size() != network;
        // The lookup by name takes its own view of the caches, so it is checked apart from the
        // snapshot. It must find the entry during a reload as well.
        partial += !node_template_for_library_name("Relay board").has_value();
    }
    reloader.join();
    EXPECT_EQ(partial, 0);
}

TEST_F(LibraryStore, NodeTemplateHoldsTheLibraryFieldsOnly) {
    const Node node = node_from(
        R"({"id": "n", "block_type": "custom", "title": "T", "x": 5, "params": {"b": 1, "a": 2},
        "inputs": ["enable", "in_1"], "outputs": ["out_1"], "log_inputs": {"in_1": "yes"}, "log_outputs": {"out_1": 0},
        "store_in_db": ["in_1"], "locked": true, "library_source_id": "X"})");
    // The text is compared exactly, so key order matters: "params" keeps "b" before "a". Log flags
    // become booleans ("yes" to true, 0 to false), absent maps are written empty, and fields of
    // the single node such as id, title, position, lock and source are left out.
    EXPECT_EQ(
        template_dict_from_node(node).dump(),
        R"({"_block_type":"custom","params":{"b":1,"a":2},"inputs":["enable","in_1"],"outputs":["out_1"],)"
        R"("alias_inputs":{},"alias_outputs":{},"log_inputs":{"in_1":true},"log_outputs":{"out_1":false},)"
        R"("input_types":{},"output_types":{},"store_in_db":["in_1"],"code":""})");
}

TEST_F(LibraryStore, TemplateLookupsByNameAndBuiltinKey) {
    // A space and an underscore are interchangeable in this lookup, and outer spaces are ignored:
    // "TCP Client" finds "TCP_Client" and "  Relay_board " finds "Relay board".
    EXPECT_EQ(node_template_for_library_name("TCP Client")->at("params").at("connection_type"),
              "tcp");
    EXPECT_EQ(node_template_for_library_name("  Relay_board ")->at("params").at("mode"), "auto");
    EXPECT_EQ(node_template_for_library_name(""), std::nullopt);
    EXPECT_EQ(node_template_for_library_name("Nothing"), std::nullopt);
    // A network file replaces the built-in template of its name.
    EXPECT_EQ(node_template_for_library_name("UDP_Client")->at("params").at("address"), "10.0.0.5");
    // The lookup by built-in key ignores outer spaces and letter case, so " gate " gives the name
    // as the library spells it.
    EXPECT_EQ(library_name_for_builtin(" gate "), "Gate");
    EXPECT_EQ(library_name_for_builtin("none"), std::nullopt);

    // A Custom entry goes before the network template of the same name. The reload is needed for
    // the caches to take in the new file.
    put(user_dir + "/tcp.oblib", R"({"name": "TCP_Client", "template": {"code": "custom tcp"}})");
    reload_custom_library_templates();
    EXPECT_EQ(node_template_for_library_name("TCP_Client")->at("code"), "custom tcp");

    const std::vector<std::string> names = all_library_template_names();
    EXPECT_EQ(names.front(), "WebSocket_Client");
    // "TCP_Client" now has a Custom and a built-in source but must be listed once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "TCP_Client"), 1);

    const TemplateMap& builtin = LIBRARY_NODE_TEMPLATES();
    std::vector<std::string> order;
    for (const auto& [name, templ] : builtin) {
        order.push_back(name);
    }
    // The map keeps the order in which the templates were added: "TCP_Server" follows the
    // WebSocket entries, which sorting by name would not give.
    EXPECT_EQ(dump_list(order),
              dump_list({"TCP_Client", "UDP_Client", "WebSocket_Client", "WebSocket_Server",
                         "TCP_Server", "SSH_Client", "COM_Connect"}));
    EXPECT_EQ(
        builtin.at("SSH_Client").dump(),
        R"({"params":{"connection_type":"ssh","address":"127.0.0.1","port":"22","login":"","password":"",)"
        R"("interval":"5","keepalive":"5","read_timeout":"5","idle_timeout":"0"},"inputs":["tx","connect"],)"
        R"("outputs":["rx","status"],"alias_inputs":{"tx":"","connect":""},"alias_outputs":{"rx":"","status":""},)"
        R"("log_inputs":{"tx":false,"connect":false},"log_outputs":{"rx":false,"status":false},)"
        R"("input_types":{"tx":"Any","connect":"Bool"},"output_types":{"rx":"Any","status":"Int"},)"
        R"("store_in_db":[],"code":""})");
}

// Uses no fixture, because the built-in templates are looked at directly and need no library
// folder.
TEST(BuiltinTemplates, ConnectionTemplatesCarryTheirParametersInOrder) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"TCP_Client",
         R"({"connection_type":"tcp","address":"127.0.0.1","port":"502","interval":"5",)"
         R"("keepalive":"5","read_timeout":"5","idle_timeout":"0"})"},
        {"UDP_Client",
         R"({"connection_type":"udp","address":"127.0.0.1","port":"502","local_port":"502",)"
         R"("interval":"5"})"},
        {"WebSocket_Client",
         R"({"connection_type":"websocket","address":"127.0.0.1","port":"8765",)"
         R"("uri":"ws://127.0.0.1:8765","interval":"5","keepalive":"5","read_timeout":"5",)"
         R"("idle_timeout":"0"})"},
        {"WebSocket_Server",
         R"({"connection_type":"websocket_server","address":"0.0.0.0","port":"8765",)"
         R"("interval":"5","keepalive":"5","read_timeout":"5","idle_timeout":"0"})"},
        {"TCP_Server",
         R"({"connection_type":"tcp_server","address":"0.0.0.0","port":"9000","interval":"5",)"
         R"("keepalive":"0","read_timeout":"0","idle_timeout":"0"})"},
        {"SSH_Client",
         R"({"connection_type":"ssh","address":"127.0.0.1","port":"22","login":"","password":"",)"
         R"("interval":"5","keepalive":"5","read_timeout":"5","idle_timeout":"0"})"},
        {"COM_Connect",
         R"({"connection_type":"com","com_port":"com1","baud_rate":"115200","data_bits":"8",)"
         R"("parity":"N","stop_bits":"1","interval":"5"})"},
    };
    const TemplateMap& builtin = LIBRARY_NODE_TEMPLATES();
    // Stops the test on a different count, because the loop below advances an iterator over the
    // map for each case and would otherwise run past the end.
    ASSERT_EQ(builtin.size(), cases.size());
    // Any of the templates could serve as the model here. Without "params", all of them must be
    // equal.
    Json ports = builtin.at("SSH_Client");
    ports.erase("params");
    auto it = builtin.begin();
    for (const auto& [name, params] : cases) {
        EXPECT_EQ(it->first, name);
        Json templ = builtin.at(name);
        EXPECT_EQ(templ.at("params").dump(), params) << name;
        EXPECT_FALSE(templ.contains("_block_type")) << name;
        templ.erase("params");
        EXPECT_EQ(templ, ports) << name;  // same ports, flags, types and empty code everywhere
        ++it;
    }
}

TEST_F(LibraryStore, NodesFindTheEntryTheyComeFrom) {
    // "A" is the beginning of "A_B". A node titled "A_B_2" must be traced to "A_B", not to the
    // shorter name.
    put(user_dir + "/a.oblib", R"({"name": "A", "template": {"code": ""}})");
    put(user_dir + "/a_b.oblib", R"({"name": "A_B", "template": {"code": ""}})");
    reload_custom_library_templates();
    struct Case {
        const char* node;
        std::optional<std::string> entry;
        std::string label;
    };
    // A title matches when an entry name is followed by an underscore and digits, so
    // "TCP_Client_12" matches but "TCP_Client_x" and "TCP_Client_" do not. A known "_builtin" key
    // goes before the source id, and an unknown one falls back to it. An init block counts as
    // "Start" only without other inputs: node 11 has "x" and does not.
    const std::vector<Case> cases{
        {R"({"id": "1", "title": "TCP_Client_12"})", "TCP_Client", "TCP_Client"},
        {R"({"id": "2", "title": "TCP_Client_x"})", std::nullopt, "Custom"},
        {R"({"id": "3", "title": "TCP_Client_"})", std::nullopt, "Custom"},
        {R"({"id": "4", "title": "A_B_2"})", "A_B", "A_B"},
        {R"({"id": "5", "title": "x", "params": {"_builtin": "unknown"}, "library_source_id": "Pump logic"})",
         "Pump logic", "Pump logic"},
        {R"({"id": "6", "title": "x", "params": {"_builtin": "gate"}, "library_source_id": "Pump logic"})",
         "Gate", "Gate"},
        {R"({"id": "7", "title": "x", "library_source_id": "Pump"})", "Pump", "Pump"},
        {R"({"id": "8", "title": "x", "library_source_id": "Gone"})", std::nullopt, "Custom"},
        {R"({"id": "9", "title": "Custom_Code_3"})", "Custom_Code", "Custom_Code"},
        {R"({"id": "10", "block_type": "init", "title": "init_block_4", "outputs": ["out_1"]})",
         "Start", "Start"},
        {R"({"id": "11", "block_type": "init", "title": "init_block", "inputs": ["x"], "outputs": ["out_1"]})",
         std::nullopt, "Custom"},
        {R"({"id": "12", "title": "  ", "library_source_id": "Gone"})", std::nullopt, "Custom"},
        {R"({"id": "13", "block_type": "module", "title": "m", "params": {"module_name": "Other"}})",
         std::nullopt, "Other"},
    };
    for (const Case& c : cases) {
        const Node node = node_from(c.node);
        // The entry and the label can differ. With no entry found the label is "Custom", but for a
        // module block it is the module name, so node 13 shows "Other" though the library has no
        // such module.
        EXPECT_EQ(resolve_library_name_for_node(node, store), c.entry) << c.node;
        EXPECT_EQ(node_canvas_source_label(node, store), c.label) << c.node;
    }
}

TEST_F(LibraryStore, TemplateMergeKeepsWhatTheUserSet) {
    const Node node =
        node_from(R"({"id": "n", "block_type": "logic", "title": "Mine", "x": 3, "y": 4,
        "params": {"port": "1502", "own": "x"}, "inputs": ["enable", "mode", "in_1", "x"], "outputs": ["out_1", "extra"],
        "alias_inputs": {"mode": "M", "in_1": "mine"}, "log_inputs": {"x": true}, "input_types": {"x": "Int"},
        "store_in_db": ["x", "mode"], "code": "old", "locked": true, "commented": true,
        "library_source_id": "Src", "sheet_name": "S2"})");
    const Json templ =
        py::json_loads(R"({"_block_type": "Custom_Code", "params": {"port": "502", "new": "d"},
        "inputs": ["enable", "speed", "in_1", "in_2"], "alias_inputs": {"in_1": "templ"}, "log_inputs": {"speed": 1},
        "input_types": {"speed": "Int", "in_2": "Bool"}, "store_in_db": ["in_2", "gone"]})");
    const Node merged = apply_library_template_to_node(node, templ, store);
    // The merge works around the anchor "in_1". Before it stand the template's ports "enable" and
    // "speed", then the node's own "mode"; after it come the template's "in_2" and the node's own
    // "x".
    EXPECT_EQ(dump_list(merged.inputs),
              dump_list({"enable", "speed", "mode", "in_1", "in_2", "x"}));
    EXPECT_EQ(dump_list(merged.outputs),
              dump_list({"out_1", "extra"}));  // no outputs in the template
    // The template gives its type as the library name "Custom_Code", and the node receives the
    // block type "custom".
    EXPECT_EQ(merged.block_type, "custom");
    // Code comes from the template even when the template has none, so "old" is replaced by an
    // empty text.
    EXPECT_EQ(merged.code, "");
    // Template keys come first in template order, but a value the node already has is kept: "port"
    // stays "1502". "new" takes the template's value, and the node's "own" follows at the end.
    EXPECT_EQ(merged.params.dump(), R"({"port":"1502","new":"d","own":"x"})");
    // Aliases go the other way from parameters: the template's "templ" replaces the node's "mine".
    // The node's "M" stays because the template says nothing about "mode".
    EXPECT_EQ(merged.alias_inputs.dump(),
              R"({"enable":"","speed":"","mode":"M","in_1":"templ","in_2":"","x":""})");
    EXPECT_EQ(merged.log_inputs.dump(),
              R"({"enable":false,"speed":true,"mode":false,"in_1":false,"in_2":false,"x":true})");
    EXPECT_EQ(
        merged.input_types.dump(),
        R"({"enable":"Int","speed":"Int","mode":"Any","in_1":"Any","in_2":"Bool","x":"Int"})");
    // The node's stored ports keep their order and the template's are added after them. "gone" is
    // dropped because the merged node has no such port.
    EXPECT_EQ(dump_list(merged.store_in_db), dump_list({"x", "mode", "in_2"}));
    EXPECT_EQ(merged.id, "n");
    EXPECT_EQ(merged.title, "Mine");
    EXPECT_EQ(merged.x, 3.0);
    EXPECT_TRUE(merged.locked && merged.commented);
    EXPECT_EQ(merged.library_source_id, "Src");
    EXPECT_EQ(merged.sheet_name, "S2");

    // A template without the anchor puts its ports first; the node's anchor follows them.
    const Node outputs = apply_library_template_to_node(
        node, py::json_loads(R"({"outputs": ["", "fb"], "code": "new"})"), store);
    EXPECT_EQ(dump_list(outputs.outputs), dump_list({"", "fb", "out_1", "extra"}));
    EXPECT_EQ(outputs.code, "new");
    // A template without "_block_type" leaves the type of the node as it was.
    EXPECT_EQ(outputs.block_type, "logic");

    // The enable rule runs last: "enable" leads the inputs and never stays stored.
    const Node enabled = apply_library_template_to_node(
        node, py::json_loads(R"({"inputs": ["in_1", "enable"], "store_in_db": ["enable"]})"),
        store);
    // The template lists "enable" after the anchor, yet it must end up first and only once.
    EXPECT_EQ(dump_list(enabled.inputs), dump_list({"enable", "mode", "in_1", "x"}));
    EXPECT_EQ(dump_list(enabled.store_in_db), dump_list({"x", "mode"}));
}

TEST_F(LibraryStore, EditorStubStartsFromTheTemplate) {
    const Node connection =
        build_editor_stub_node(" Link ", Json{{"_block_type", "connection"}}, store);
    EXPECT_EQ(connection.title, "Link");
    // Ports that the template does not name get the defaults "in_1" and "out_1". A connection
    // block receives no "enable" input, unlike the logic block below.
    EXPECT_EQ(dump_list(connection.inputs), dump_list({"in_1"}));
    EXPECT_EQ(dump_list(connection.outputs), dump_list({"out_1"}));
    EXPECT_EQ(connection.library_source_id, std::nullopt);
    // The usual text form of a UUID has 36 characters.
    EXPECT_EQ(connection.id.size(), 36u);

    const Node logic =
        build_editor_stub_node("L", py::json_loads(R"({"params": {"p": 1}, "code": "c",
        "outputs": ["a"], "log_outputs": {"a": "yes"}, "store_in_db": ["in_1"]})"),
                               store);
    // Without "_block_type" the stub becomes a logic block, which is why "enable" is put before
    // the default "in_1".
    EXPECT_EQ(logic.block_type, "logic");
    EXPECT_EQ(dump_list(logic.inputs), dump_list({"enable", "in_1"}));
    EXPECT_EQ(logic.input_types.dump(), R"({"enable":"Int","in_1":"Any"})");
    EXPECT_EQ(dump_list(logic.outputs), dump_list({"a"}));
    EXPECT_EQ(logic.log_outputs.dump(), R"({"a":true})");
    EXPECT_EQ(logic.params.dump(), R"({"p":1})");
    EXPECT_EQ(logic.code, "c");
    // A second stub of the same title must get an id of its own, or two blocks could not be told
    // apart.
    EXPECT_NE(build_editor_stub_node("L", Json::object(), store).id, logic.id);
}

}  // namespace

namespace {

// Runs against the resources in the source tree instead of the fixtures, with an empty temporary
// folder in place of the program's own. A change to the shipped files can therefore fail this
// test.
TEST(ShippedLibrary, HoldsTheEntriesTheRestOfTheSystemExpects) {
    QTemporaryDir temp;
    set_storage_roots(StorageRoots{ORVS_SOURCE_ROOT "/resources", temp.path().toStdString()});
    reload_custom_library_templates();
    // Held in a variable because the two references below point into these caches and must not
    // outlive them.
    const auto caches = library_template_caches();
    const TemplateMap& include = caches->INCLUDE_LIBRARY_TEMPLATES;
    const TemplateMap& network = caches->NETWORK_LIBRARY_TEMPLATES;
    for (const char* name :
         {"Start", "Custom_Code", "Gate", "Gate_IN", "Gate_OUT", "module_inputs", "module_outputs",
          "module_params", "ORV_V", "ORV_V_gate", "ORV_SWT", "VORV_WS_Server"}) {
        EXPECT_TRUE(include.count(name)) << name;
    }
    EXPECT_EQ(library_name_for_builtin("ORV_SWT"), "ORV_SWT");
    EXPECT_EQ(library_name_for_builtin("relay_orvic"), "relay_orvic");
    EXPECT_EQ(library_name_for_builtin("ir_orvic"), "ir_orvic");
    EXPECT_EQ(library_name_for_builtin("orv_v_gate"), "ORV_V_gate");
    EXPECT_EQ(include.at("ORV_V").at("params").at("connection_type"), "vorv_websocket_server");
    EXPECT_NE(include.at("VORV_WS_Server")
                  .at("code")
                  .get<std::string>()
                  .find("run_vorv_websocket_server_block"),
              std::string::npos);
    // The network cache holds the built-in templates as well as the files of the network folder. A
    // file under a built-in name replaces it, so the two extra entries are names that the folder
    // adds.
    EXPECT_EQ(network.size(), LIBRARY_NODE_TEMPLATES().size() + 2);
    // Every catalogue name has a template to build its block from.
    for (const CatalogCategory& category : BLOCK_CATALOG) {
        for (std::string_view name : category.names) {
            EXPECT_TRUE(node_template_for_library_name(name).has_value()) << name;
        }
    }
    // The shipped files are in the form the program writes.
    for (BlockLibKind kind : {BlockLibKind::Include, BlockLibKind::Network}) {
        for (const std::string& dir : block_lib_read_dirs(kind)) {
            for (const std::string& path : sorted_files_with_suffix(dir, ".oblib")) {
                const std::string bytes = read_file_bytes(path);
                // Parsing a file and writing it again must give the same bytes. Key order,
                // indentation and line ends all count, so a file edited by hand in another layout
                // fails here.
                EXPECT_EQ(json_file_text(py::json_loads(bytes)), bytes) << path;
            }
        }
    }
    set_storage_roots(std::nullopt);
    reload_custom_library_templates();
}

}  // namespace

TEST_F(LibraryStore, EveryChangeOfTheCustomFolderIsSeenByTheNextLookup) {
    auto templ = [](const char* code) { return Json{{"code", code}}; };
    auto entry_file = [](const char* name, const char* code) {
        return Json{{"version", 1}, {"name", name}, {"template", {{"code", code}}}}.dump();
    };
    // One step of a sequence that works on the same folder. Each step starts from what the earlier
    // ones left, and the entries list what must be found after it.
    struct Change {
        std::string label;
        std::function<void()> apply;
        bool through_store;  // then seen even inside a lookup batch opened before it
        std::vector<std::pair<std::string, std::string>> entries;  // name, code or "" for none
    };
    std::string mixer_path;
    // The order matters: the first step stores the path of the new file in mixer_path, and the
    // fourth rewrites that same file. "Mixer" then disappears and "Grinder" takes its place, since
    // the name is read from the content. A file cut off in the middle of its JSON loses its own
    // entry without harming "Grinder".
    const std::vector<Change> changes{
        {"added",
         [&] { mixer_path = add_custom_block("Mixer", templ("v1"), store); },
         true,
         {{"Mixer", "v1"}}},
        {"updated",
         [&] { update_custom_block_template("Mixer", templ("v2")); },
         true,
         {{"Mixer", "v2"}}},
        {"placed outside",
         [&] { put(user_dir + "/extra.oblib", entry_file("Blender", "b")); },
         false,
         {{"Mixer", "v2"}, {"Blender", "b"}}},
        {"rewritten outside under another name",
         [&] { put(mixer_path, entry_file("Grinder", "g")); },
         false,
         {{"Mixer", ""}, {"Grinder", "g"}, {"Blender", "b"}}},
        {"truncated outside",
         [&] { put(user_dir + "/extra.oblib", "{\"name\": \"Blen"); },
         false,
         {{"Blender", ""}, {"Grinder", "g"}}},
        {"removed", [&] { remove_saved_custom_blocks({"Grinder"}); }, true, {{"Grinder", ""}}},
    };
    // Asks the same question in four ways: by template, by existence, through the full list and
    // through a node title. All of them have to agree after each change, so that none keeps an
    // older answer of its own.
    auto expect_state = [&](const Change& change, const char* when) {
        const std::string where = change.label + " (" + when + ")";
        const std::vector<std::string> all = all_blocks(store);
        for (const auto& [name, code] : change.entries) {
            const std::optional<Json> found = get_saved_custom_template(name);
            EXPECT_EQ(found ? found->at("code").get<std::string>() : std::string(), code)
                << where << ": " << name;
            EXPECT_EQ(name_exists_in_custom_oblib_store(name), !code.empty())
                << where << ": " << name;
            EXPECT_EQ(std::count(all.begin(), all.end(), name), code.empty() ? 0 : 1) << where;
            // The caches are not reloaded: a title finds the entry through the folder's index.
            const Node numbered =
                node_from(("{\"id\": \"n\", \"title\": \"" + name + "_7\"}").c_str());
            EXPECT_EQ(node_canvas_source_label(numbered, store), code.empty() ? "Custom" : name)
                << where << ": " << name;
        }
    };
    for (const Change& change : changes) {
        if (change.through_store) {
            const LookupBatch batch;
            // Fills the batch with the state before the change. Without this call nothing would
            // have been read yet, and a batch that kept old answers would go unnoticed.
            all_blocks(store);
            change.apply();
            expect_state(change, "in the batch");
        } else {
            change.apply();
        }
        // The batch has ended with its block by now, so this lookup must find the change without
        // its help.
        expect_state(change, "next lookup");
    }
}

TEST_F(LibraryStore, ThousandsOfEntriesAndStaleSourcesAnswerAsFewDo) {
    const std::size_t before = list_saved_custom_block_names(store).size();
    // The files are written straight into the folder, past the store functions, so the count below
    // must come from reading the folder again.
    for (int i = 0; i < 2000; ++i) {
        put(user_dir + "/entry_" + std::to_string(i) + ".oblib",
            Json{{"version", 1},
                 {"name", "Entry " + std::to_string(i)},
                 {"template", {{"code", ""}}}}
                .dump());
    }
    EXPECT_EQ(list_saved_custom_block_names(store).size(), before + 2000u);
    Project stale;
    for (int i = 0; i < 300; ++i) {
        // Neither the title nor the source id of these nodes leads to an entry, so each one goes
        // through the whole search and ends at "Custom".
        stale.nodes.push_back(node_from(
            ("{\"id\": \"s" + std::to_string(i) + "\", \"title\": \"Old " + std::to_string(i) +
             "\", \"library_source_id\": \"Gone " + std::to_string(i) + "\"}")
                .c_str()));
    }
    // The entry name itself ends in a number. Only the last "_3" may be cut off, leaving "Entry
    // 1999".
    stale.nodes.push_back(node_from(R"({"id": "e", "title": "Entry 1999_3"})"));
    // Opened after the last file is written, and kept for both the labels and the dependency
    // search, so the many lookups can share what was read.
    const LookupBatch batch;
    for (const Node& node : stale.nodes) {
        EXPECT_EQ(node_canvas_source_label(node, store), node.id == "e" ? "Entry 1999" : "Custom");
    }
    const auto [blocks, modules] = collect_project_library_dependencies(stale, store);
    // The 300 nodes with a missing source add nothing to the counts; only the one node with a real
    // entry does.
    EXPECT_EQ(blocks, (LibraryUseCounts{{"Entry 1999", 1}}));
    EXPECT_TRUE(modules.empty());
}
