// The shipped include and network folders read through the library code: every file loads under
// its expected name, shows once in the catalogue views, is found by its built-in key, gives its
// roles by name, is already in the form a template gives a node, and is written back unchanged.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <map>

#include "blocks/gate_bridge.hpp"
#include "blocks/module_boundary.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

using namespace orvs;

namespace {

// Joined from string literals at compile time. The tests read straight from this folder of the
// source tree; the test that writes entries points the storage roots elsewhere first.
const std::string SHIPPED_ROOT = ORVS_SOURCE_ROOT "/resources";

// Throws when the value is not an array of strings. A key missing from the expected data reads as
// null through operator[], so it fails the test here instead of passing as an empty list.
std::vector<std::string> strings(const Json& list) { return list.get<std::vector<std::string>>(); }

// Points process-wide state (an environment variable, the storage roots and the template caches)
// at the shipped resources for one test and resets it afterwards. Because that state is shared,
// tests built on this fixture cannot run side by side in threads of one process.
class ShippedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp and gtest skips the test body, but TearDown still
        // runs, so it must cope with a half-finished set-up.
        ASSERT_TRUE(temp.isValid());
        qputenv("XDG_CONFIG_HOME",
                QByteArray::fromStdString(temp.path().toStdString() + "/config"));
        set_storage_roots(StorageRoots{SHIPPED_ROOT, temp.path().toStdString() + "/exe"});
        // Has to follow the two settings above: the caches outlive a single test and would
        // otherwise still hold what was loaded under the earlier roots.
        reload_custom_library_templates();
        expected = py::json_loads(read_file_bytes(ORVS_FIXTURES_DIR "/block_library.json"));
    }
    void TearDown() override {
        set_storage_roots(std::nullopt);
        qunsetenv("XDG_CONFIG_HOME");
        // Comes last so the caches are rebuilt from the reset roots and environment, and no
        // templates of this test leak into the next one.
        reload_custom_library_templates();
    }

    // Entry name -> (kind, path) of every shipped file.
    std::map<std::string, std::pair<BlockLibKind, std::string>> shipped_files() const {
        std::map<std::string, std::pair<BlockLibKind, std::string>> files;
        for (BlockLibKind kind : {BlockLibKind::Include, BlockLibKind::Network}) {
            const std::string dir = SHIPPED_ROOT + "/block_lib/" + block_lib_kind_name(kind);
            for (const std::string& path : sorted_files_with_suffix(dir, OBLIB_SUFFIX)) {
                const auto [name, templ] = read_oblib_file(path);
                EXPECT_FALSE(templ.empty()) << path;
                // emplace reports false when the name is taken, so one name used by two files
                // fails, even if one is an include entry and the other a network entry. The first
                // file found keeps its place in the map.
                EXPECT_TRUE(files.emplace(name, std::make_pair(kind, path)).second) << name;
            }
        }
        return files;
    }

    QTemporaryDir temp;
    Json expected;
    FileModuleStore store;
};

TEST_F(ShippedLibrary, LoadsEveryFileUnderItsExpectedName) {
    std::vector<std::string> include, network;
    for (const auto& [name, place] : shipped_files()) {
        (place.first == BlockLibKind::Include ? include : network).push_back(name);
    }
    // The order counts here: shipped_files hands names out sorted, so the expected lists must be
    // kept in the same byte order.
    EXPECT_EQ(include, strings(expected["include_entries"]));
    EXPECT_EQ(network, strings(expected["network_entries"]));

    const auto caches = library_template_caches();
    std::vector<std::string> cached;
    for (const auto& [name, templ] : caches->INCLUDE_LIBRARY_TEMPLATES) cached.push_back(name);
    std::sort(cached.begin(), cached.end());
    EXPECT_EQ(cached, include);
    // the network folder adds to the built-in connection templates and replaces none of them
    EXPECT_EQ(caches->NETWORK_LIBRARY_TEMPLATES.size(),
              LIBRARY_NODE_TEMPLATES().size() + network.size());
    // Together with the size check this catches a clash: if 2 built-in and 3 network entries had
    // one name in common, the cache would hold 4 templates instead of 5.
    for (const auto& [name, templ] : LIBRARY_NODE_TEMPLATES()) {
        EXPECT_EQ(caches->NETWORK_LIBRARY_TEMPLATES.at(name), templ) << name;
    }
}

TEST_F(ShippedLibrary, EachEntryShowsOnceInTheCatalogueViews) {
    // A count rather than a lookup, so an entry listed twice gives 2 and fails just as a missing
    // one gives 0.
    const auto count = [](const std::vector<std::string>& list, const std::string& name) {
        return std::count(list.begin(), list.end(), name);
    };
    const std::vector<std::string> all = blocks_for_library_view(LIBRARY_VIEW_ALL, store);
    const std::vector<std::string> builtin = blocks_for_library_view(LIBRARY_VIEW_BUILTIN, store);
    const std::vector<std::string> networks = blocks_for_library_view(LIBRARY_VIEW_NETWORKS, store);
    for (const auto& [name, place] : shipped_files()) {
        EXPECT_EQ(count(all, name), 1) << name;
        const bool in_include = place.first == BlockLibKind::Include;
        EXPECT_EQ(count(builtin, name), in_include ? 1 : 0) << name;
        EXPECT_EQ(count(networks, name), in_include ? 0 : 1) << name;
    }
}

TEST_F(ShippedLibrary, FindsTheBuiltInKindsAndGivesRolesByName) {
    // The last pair shows why key and name are kept apart: the key orv_v_gate leads to the entry
    // spelled ORV_V_gate, so the lookup cannot simply return its argument.
    for (const auto& [key, name] :
         std::vector<std::pair<std::string, std::string>>{{"ORV_SWT", "ORV_SWT"},
                                                          {"relay_orvic", "relay_orvic"},
                                                          {"ir_orvic", "ir_orvic"},
                                                          {"orv_v_gate", "ORV_V_gate"}}) {
        EXPECT_EQ(library_name_for_builtin(key), name) << key;
    }
    EXPECT_EQ(node_template_for_library_name("ORV_V")->at("params").at("connection_type"),
              "vorv_websocket_server");
    // Names in neither this map nor the next are expected to have no role, so an ordinary entry
    // that starts to look like a gate or module boundary fails too.
    const std::map<std::string, std::string> gates{
        {"Gate", "gate"}, {"Gate_IN", "gate_in"}, {"Gate_OUT", "gate_out"}};
    const std::map<std::string, std::string> modules{{"module_inputs", "module_inputs"},
                                                     {"module_outputs", "module_outputs"},
                                                     {"module_params", "module_params"}};
    for (const auto& [name, place] : shipped_files()) {
        Node node;
        node.id = "n";
        node.library_source_id = name;
        // the role follows from the entry name alone, and the template's own key agrees with it
        const auto gate = gates.find(name);
        const auto module = modules.find(name);
        EXPECT_EQ(gate_role(node), gate == gates.end() ? std::nullopt : std::optional(gate->second))
            << name;
        EXPECT_EQ(module_role(node),
                  module == modules.end() ? std::nullopt : std::optional(module->second))
            << name;
        node.params = node_template_for_library_name(name)->at("params");
        // With the library id cleared, the params copied from the template are what is left to
        // give the role. In the first round it was the other way about: the node had the id and no
        // params set by the test.
        node.library_source_id.reset();
        EXPECT_EQ(gate_role(node), gate == gates.end() ? std::nullopt : std::optional(gate->second))
            << name;
        EXPECT_EQ(module_role(node),
                  module == modules.end() ? std::nullopt : std::optional(module->second))
            << name;
    }
}

// The engine's connection-kind table and the library name the same kinds: every template of a
// connection block makes blocks of a kind the engine has, under the template name its row gives.
TEST_F(ShippedLibrary, ConnectionTemplatesAndTheEnginesKindsNameTheSameSet) {
    QProcess python;
    python.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // The engine folder travels as an argument, sys.argv[1] under -c, so its path needs no quoting
    // inside the script. The output is one JSON object from template name to kind name, the same
    // shape as the library map built below.
    python.start(ORVS_PYTHON_EXECUTABLE,
                 {"-c",
                  "import json, sys; sys.path.insert(0, sys.argv[1]); "
                  "from orvs_app.core.connection_kinds import CONNECTION_KINDS; "
                  "print(json.dumps({k.template: k.name for k in CONNECTION_KINDS}))",
                  ORVS_PYTHON_DIR});
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const auto engine = py::json_loads(python.readAllStandardOutput().trimmed().toStdString())
                            .get<std::map<std::string, std::string>>();

    std::map<std::string, std::string> library;
    const auto caches = library_template_caches();
    for (const TemplateMap* templates :
         {&caches->INCLUDE_LIBRARY_TEMPLATES, &caches->NETWORK_LIBRARY_TEMPLATES}) {
        for (const auto& [name, templ] : *templates) {
            const Json& params = templ.value("params", Json::object());
            const bool built_in = LIBRARY_NODE_TEMPLATES().count(name) != 0;
            // The built-in templates are taken by name, whatever block type they carry; other
            // entries count if they are connection blocks. at() then throws if such an entry lacks
            // connection_type.
            if (built_in || templ.value("_block_type", "") == "connection") {
                library[name] = params.at("connection_type").get<std::string>();
            }
        }
    }
    EXPECT_EQ(library, engine);
    // Equality alone would still hold if a kind vanished from both sides at once, so the number is
    // pinned too. Adding a kind means raising it.
    EXPECT_EQ(library.size(), 8u);
}

TEST_F(ShippedLibrary, TemplatesAreAlreadyInTheFormTheyGiveANode) {
    for (const auto& [name, place] : shipped_files()) {
        const Json templ = read_oblib_file(place.second).second;
        Node blank;
        blank.id = "n";
        blank.title = name;
        blank.library_source_id = name;
        const Node made = apply_library_template_to_node(blank, templ, store);
        EXPECT_EQ(made.block_type, templ.at("_block_type")) << name;
        EXPECT_EQ(Json(made.inputs), templ.at("inputs")) << name;
        EXPECT_EQ(Json(made.outputs), templ.at("outputs")) << name;
        EXPECT_EQ(Json(made.store_in_db), templ.at("store_in_db")) << name;
        EXPECT_EQ(made.code, templ.at("code")) << name;
        // Compared as text, which is stricter than == for numbers: 1 and 1.0 are equal as values
        // but print differently.
        EXPECT_EQ(made.params.dump(), templ.at("params").dump()) << name;
        for (const char* member : {"alias_inputs", "alias_outputs", "log_inputs", "log_outputs",
                                   "input_types", "output_types"}) {
            EXPECT_EQ(made.to_dict().at(member).dump(), templ.at(member).dump())
                << name << " " << member;
        }
        // and the editor's template of that node is the template itself
        EXPECT_EQ(template_dict_from_node(made).dump(), templ.dump()) << name;
    }
}

// An installed build reads its resources from share/orvs beside bin/, a packaged one may keep
// the library beside the executable: the shipped entries are found either way.
TEST_F(ShippedLibrary, IsFoundInTheInstalledAndThePackagedLayout) {
    // ASSERT works here because the lambda returns void, but a failure leaves just the lambda; the
    // test itself carries on after it.
    const auto copy_library = [](const std::string& to) {
        for (const char* kind : {"include", "network"}) {
            const QString from = QString::fromStdString(SHIPPED_ROOT + "/block_lib/" + kind);
            const QString target = QString::fromStdString(to + "/block_lib/" + kind);
            ASSERT_TRUE(QDir().mkpath(target));
            for (const QString& name : QDir(from).entryList({"*.oblib"}, QDir::Files)) {
                ASSERT_TRUE(QFile::copy(from + "/" + name, target + "/" + name));
            }
        }
    };
    QTemporaryDir layout;
    const std::string root = layout.path().toStdString();
    copy_library(root + "/share/orvs");
    copy_library(root + "/packaged/exe");
    // Each layout leaves one of its two roots uncreated: bin in the installed one, unpacked in the
    // packaged one. The entries can thus be found through a single root, first the resource root,
    // then the executable folder.
    for (const StorageRoots& roots :
         {StorageRoots{root + "/share/orvs", root + "/bin"},
          StorageRoots{root + "/packaged/unpacked", root + "/packaged/exe"}}) {
        set_storage_roots(roots);
        reload_custom_library_templates();
        std::vector<std::string> include;
        for (const auto& [name, templ] : library_template_caches()->INCLUDE_LIBRARY_TEMPLATES) {
            include.push_back(name);
        }
        std::sort(include.begin(), include.end());
        EXPECT_EQ(include, strings(expected["include_entries"])) << roots.resource_root;
        EXPECT_EQ(library_name_for_builtin("relay_orvic"), "relay_orvic") << roots.resource_root;
    }
}

TEST_F(ShippedLibrary, WritingAnEntryBackGivesTheSameBytes) {
    QTemporaryDir out;
    // Moves the write target out of the source tree before anything is written. shipped_files is
    // not affected, since it builds its paths from SHIPPED_ROOT.
    set_storage_roots(
        StorageRoots{out.path().toStdString() + "/res", out.path().toStdString() + "/exe"});
    for (const auto& [name, place] : shipped_files()) {
        const auto [read_name, templ] = read_oblib_file(place.second);
        const std::string written = write_oblib(place.first, read_name, templ);
        EXPECT_EQ(QFileInfo(QString::fromStdString(written)).fileName(),
                  QFileInfo(QString::fromStdString(place.second)).fileName());
        EXPECT_EQ(read_file_bytes(written), read_file_bytes(place.second)) << name;
    }
}

}  // namespace
