// The file-backed module store and the module archive reader, on real temporary folders.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "models/json_reader.hpp"
#include "storage/archive.hpp"
#include "storage/file_module_store.hpp"
#include "storage/morv_format.hpp"
#include "storage/paths.hpp"

using namespace orvs;

namespace {

// The folder is a string macro set by the build, so the path does not depend on where the test is
// started.
const std::string FIXTURE_MORV = std::string(ORVS_FIXTURES_DIR) + "/library/modules/Pump.morv";

// The least that reads as a project: one node with an id. A node without the id is an error, as a
// case further down shows.
const char* MINIMAL_PROJECT = R"({"nodes": [{"id": "n1"}]})";

// The argument is raw JSON text with its own leading comma: passing , "name": "M" adds that
// member, and an empty string gives a manifest without a name.
std::string manifest(const std::string& name_member) {
    return R"({"format": "orvs-morv", "version": 1)" + name_member + "}";
}

// Writes the texts as they are given, so a test can store a manifest that the reader must refuse.
void put_morv(const std::string& path, const std::string& manifest_text,
              const std::string& project = MINIMAL_PROJECT,
              const std::string& facade = R"({"params": {}})") {
    write_zip_archive(
        path,
        {{"manifest.json", manifest_text}, {"project.json", project}, {"facade.json", facade}});
}

// Points the global storage roots at a temporary folder, so that a store built without a path
// works under exe/block_lib/custom there. Each test gets its own folder, which goes away with the
// fixture.
class ModuleStoreFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        root = temp.path().toStdString();
        set_storage_roots(StorageRoots{root + "/resources", root + "/exe"});
        store_dir = root + "/exe/block_lib/custom";
    }
    // The roots are global and outlive the fixture, so they are reset before the temporary folder
    // disappears; otherwise later tests would resolve paths inside a deleted folder.
    void TearDown() override { set_storage_roots(std::nullopt); }

    QTemporaryDir temp;
    std::string root;
    std::string store_dir;
    // Constructed before SetUp sets the roots. It works only because the store resolves its folder
    // when it is used, not when it is built.
    FileModuleStore store;
};

TEST_F(ModuleStoreFolder, ReadsTheFixtureModule) {
    const MorvContents module = read_morv_file(FIXTURE_MORV);
    EXPECT_EQ(module.name, "Pump");
    // Must stop the test on a wrong count, because the next line indexes the second node.
    ASSERT_EQ(module.project.nodes.size(), 2u);
    EXPECT_EQ(module.project.nodes[1].alias_outputs.at("out_1"), "Давление");
    EXPECT_EQ(facade_ports(module.facade, "inputs"),
              (std::vector<FacadePort>{{"enable", "", "Int"}, {"in_1", "Поток", "Any"}}));
    EXPECT_EQ(facade_params(module.facade).dump(), R"({"speed":"10"})");
}

TEST_F(ModuleStoreFolder, LookupsGoByManifestNameAndSkipBrokenArchives) {
    // Created on first use, empty.
    EXPECT_TRUE(store.list_saved_module_names().empty());
    // The listing above created the folder as a side effect, and the copies below need it to
    // exist.
    EXPECT_TRUE(QDir(QString::fromStdString(store_dir)).exists());

    ASSERT_TRUE(QFile::copy(QString::fromStdString(FIXTURE_MORV),
                            QString::fromStdString(store_dir + "/b.morv")));
    // The padded name is trimmed to Pump, so this file and the fixture copy in b.morv claim the
    // same module.
    put_morv(store_dir + "/a.morv", manifest(R"(, "name": " Pump ")"));
    // A name of spaces counts as missing, and the file's stem takes its place.
    put_morv(store_dir + "/Stem_name.morv", manifest(R"(, "name": "  ")"));
    put_morv(store_dir + "/lower.morv", manifest(R"(, "name": "alpha")"));
    put_morv(store_dir + "/wrong.morv", R"({"format": "orvs-lorv", "name": "Wrong"})");
    {
        QFile broken(QString::fromStdString(store_dir + "/broken.morv"));
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write("not a zip");
    }
    // All the required members are valid here. The one unknown member is enough to have the whole
    // archive passed over.
    write_zip_archive(store_dir + "/extra.morv",
                      {{"manifest.json", manifest(R"(, "name": "Extra")")},
                       {"project.json", MINIMAL_PROJECT},
                       {"facade.json", "{}"},
                       {"notes.txt", "x"}});

    // The order ignores case: by bytes, "Pump" would come before "alpha". Pump appears once
    // although two archives carry it.
    EXPECT_EQ(store.list_saved_module_names(),
              (std::vector<std::string>{"alpha", "Pump", "Stem_name"}));
    // Of the two archives named Pump, the first by file name wins. The requested name is trimmed
    // too.
    EXPECT_EQ(store.find_morv_path(" Pump "), store_dir + "/a.morv");
    EXPECT_TRUE(store.name_exists_in_module_store("Pump"));
    // Sorting ignores case, but lookup does not.
    EXPECT_FALSE(store.name_exists_in_module_store("pump"));
    EXPECT_FALSE(store.name_exists_in_module_store("Wrong"));
    EXPECT_FALSE(store.name_exists_in_module_store("Extra"));
    EXPECT_FALSE(store.name_exists_in_module_store(" "));
    EXPECT_TRUE(store.name_exists_in_module_store("Stem_name"));
    EXPECT_EQ(store.find_morv_path("Missing"), std::nullopt);

    const std::optional<Project> project = store.load_module_project("Pump");
    ASSERT_TRUE(project.has_value());
    // The node n1 comes from the minimal project in a.morv, so loading picks the same archive as
    // the path lookup.
    EXPECT_EQ(project->nodes.at(0).id, "n1");
    EXPECT_EQ(store.load_module_facade("Pump")->dump(), R"({"params":{}})");
    EXPECT_EQ(store.load_module_project("Missing"), std::nullopt);
    EXPECT_EQ(store.load_module_facade("Missing"), std::nullopt);

    // A module written later is seen by the very next lookup.
    put_morv(store_dir + "/zeta.morv", manifest(R"(, "name": "Zeta")"));
    EXPECT_TRUE(store.name_exists_in_module_store("Zeta"));
}

TEST_F(ModuleStoreFolder, AStoreFolderThatCannotBeMadeIsEmpty) {
    // A regular file stands where the parent folder would have to be. Creating a folder below it
    // fails whatever rights the user has, so the test behaves the same for root.
    QFile plain(QString::fromStdString(root + "/plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    FileModuleStore blocked(root + "/plain/custom");
    EXPECT_EQ(blocked.store_dir(), std::nullopt);
    EXPECT_TRUE(blocked.list_saved_module_names().empty());
    EXPECT_FALSE(blocked.name_exists_in_module_store("Pump"));
    EXPECT_EQ(blocked.load_module_project("Pump"), std::nullopt);
}

TEST_F(ModuleStoreFolder, ReadingADamagedArchiveNamesTheDefect) {
    struct Case {
        std::string label;
        std::vector<ZipMemberData> members;  // empty: a file that is no ZIP archive
        std::string message_part;
    };
    const std::string ok_manifest = manifest(R"(, "name": "M")");
    // The expected parts are as narrow as the rule needs: the full message where the wording
    // matters, and just the member's name where the detail comes from the JSON or ZIP layer.
    const std::vector<Case> cases{
        {"not a zip", {}, "ZIP"},
        {"unknown member",
         {{"manifest.json", ok_manifest},
          {"project.json", MINIMAL_PROJECT},
          {"facade.json", "{}"},
          {"x.txt", ""}},
         "Неизвестный элемент архива .morv: x.txt"},
        {"nested member",
         {{"sub/project.json", "{}"}},
         "Вложения только в корне архива .morv: sub/project.json"},
        {"missing facade",
         {{"manifest.json", ok_manifest}, {"project.json", MINIMAL_PROJECT}},
         "facade.json"},
        {"missing manifest",
         {{"project.json", MINIMAL_PROJECT}, {"facade.json", "{}"}},
         "manifest.json"},
        {"wrong format",
         {{"manifest.json", R"({"format": " orvs-lorv "})"},
          {"project.json", MINIMAL_PROJECT},
          {"facade.json", "{}"}},
         "Неверный формат архива: ' orvs-lorv '"},
        {"no format",
         {{"manifest.json", "{}"}, {"project.json", MINIMAL_PROJECT}, {"facade.json", "{}"}},
         "Неверный формат архива: None"},
        {"bad json",
         {{"manifest.json", ok_manifest}, {"project.json", "{\"nodes\": ["}, {"facade.json", "{}"}},
         "project.json"},
        {"manifest not object",
         {{"manifest.json", "[]"}, {"project.json", MINIMAL_PROJECT}, {"facade.json", "{}"}},
         "manifest.json"},
        {"node without id",
         {{"manifest.json", ok_manifest},
          {"project.json", R"({"nodes": [{}]})"},
          {"facade.json", "{}"}},
         "id"},
        {"record error in the archive's language",
         {{"manifest.json", ok_manifest},
          {"project.json", R"({"nodes": [{"id": "n", "code": 5}]})"},
          {"facade.json", "{}"}},
         "«code» должно быть текстом"},
    };
    for (const Case& c : cases) {
        const std::string path = root + "/case.morv";
        // All cases share one path, so the file of the previous case is removed first and cannot
        // stand in for the new one.
        QFile::remove(QString::fromStdString(path));
        if (c.members.empty()) {
            QFile file(QString::fromStdString(path));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Begins with the signature of a ZIP entry, so looking at the first bytes alone would
            // not reveal the damage. The file is closed at the end of this block, before it is
            // read.
            file.write("PK\x03\x04 truncated");
        } else {
            write_zip_archive(path, c.members);
        }
        try {
            read_morv_file(path);
            // Reached only when the reader accepted a damaged archive. It records the failure and
            // lets the remaining cases run.
            ADD_FAILURE() << c.label << ": no error";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
                << c.label << ": " << error.what();
        }
    }

    // A facade that is no object reads as an empty one; the stem names a module without a name.
    const std::string path = root + "/Fallback.MORV";
    // The extension is in capitals and the manifest has no name, so the result shows that the stem
    // is taken without regard to the case of the extension.
    put_morv(path, manifest(""), MINIMAL_PROJECT, "[1]");
    const MorvContents module = read_morv_file(path);
    EXPECT_EQ(module.name, "Fallback");
    EXPECT_EQ(module.facade.dump(), "{}");
}

TEST(FacadeReader, SkipsUnreadablePortsAndFillsDefaults) {
    // Four of the five input entries test a rule: the padded port is trimmed, while the blank
    // port, the bare string and the entry without a port are dropped. The last one lacks a type
    // and gets "Any"; a missing label becomes empty.
    const Json facade = py::json_loads(R"({
      "inputs": [{"port": " enable ", "type": "Int"}, {"port": "  "}, "x", {"label": "no port"},
                 {"port": "in_1", "label": "L"}],
      "outputs": {"port": "not a list"},
      "params": ["not", "an", "object"]})");
    EXPECT_EQ(facade_ports(facade, "inputs"),
              (std::vector<FacadePort>{{"enable", "", "Int"}, {"in_1", "L", "Any"}}));
    // An object where a list belongs gives no ports, and params in the form of a list give an
    // empty object. Neither is an error.
    EXPECT_TRUE(facade_ports(facade, "outputs").empty());
    EXPECT_EQ(facade_params(facade).dump(), "{}");
    EXPECT_TRUE(facade_ports(Json::array(), "inputs").empty());
    // The name is trimmed when the manifest is made. The version follows the library flag: 1
    // without it, 2 with it.
    EXPECT_EQ(morv_manifest_json(" Pump ", false).dump(),
              R"({"format":"orvs-morv","version":1,"name":"Pump"})");
    EXPECT_EQ(morv_manifest_json("Pump", true).dump(),
              R"({"format":"orvs-morv","version":2,"name":"Pump","library":true})");
}

}  // namespace
