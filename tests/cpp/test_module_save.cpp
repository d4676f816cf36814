// Saving projects as stored modules: the checks, the archive written, replacing and removing.

#include <functional>

#include "archive_test_support.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "storage/library_bundle.hpp"
#include "storage/module_save.hpp"
#include "storage/morv_format.hpp"

using namespace orvs;
using namespace orvs::testing_support;

namespace {

std::string save_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "saved";
}

}  // namespace

class ModuleSaveTest : public ArchiveTest {};

TEST_F(ModuleSaveTest, ChecksRefuseBeforeAnythingIsWritten) {
    add_custom("Mixer", "pass");
    save_module("Mixer2", module_project(), store);
    Project two_inputs;
    two_inputs.nodes = {make_node("a", "module_inputs"), make_node("b", "module_inputs")};
    const std::vector<std::tuple<std::string, std::string, Project, std::string>> rows{
        {"blank", "  ", module_project(), "Введите имя блока."},
        {"catalogue", "TCP_Client", module_project(),
         "Такое имя уже занято стандартным блоком библиотеки."},
        {"findings", "Pump", two_inputs,
         "В проекте несколько блоков module_inputs (2); нужен один.\n"
         "В проекте должен быть ровно один блок module_outputs."},
        {"oblib_name", " Mixer ", module_project(),
         "Имя «Mixer» уже занято блоком .oblib в Custom."},
    };
    const std::vector<std::string> before = files_in(first->user_dir());
    for (const auto& [label, name, project, message] : rows) {
        EXPECT_EQ(save_error([&] { save_module(name, project, store); }), message) << label;
    }
    EXPECT_EQ(files_in(first->user_dir()), before);

    // A Custom entry blocks the name even when a module of that name exists too.
    put(first->user_dir() + "/Mixer2.oblib",
        json_file_text(
            Json{{"version", 1}, {"name", "Mixer2"}, {"template", custom_template("x")}}));
    EXPECT_EQ(save_error([&] { save_module("Mixer2", module_project(), store); }),
              "Имя «Mixer2» уже занято блоком .oblib в Custom.");
}

TEST_F(ModuleSaveTest, WritesTheArchiveMembersInOrderWithItsEmbeddedLibrary) {
    const std::string plain = save_module(" Pump ", module_project(), store);
    EXPECT_EQ(QFileInfo(QString::fromStdString(plain)).fileName().toStdString(), "Pump.morv");
    EXPECT_EQ(member_names(plain), (std::vector<std::string>{"manifest.json", "project.json",
                                                             "facade.json", "library/index.json"}));
    EXPECT_EQ(py::json_loads(member(plain, "manifest.json")),
              Json::parse(R"({"format": "orvs-morv", "version": 1, "name": "Pump"})"));
    EXPECT_EQ(py::json_loads(member(plain, "library/index.json"))["entries"], Json::array());
    EXPECT_EQ(read_morv_file(plain).project, module_project());

    add_custom("Mixer", "pass");
    const std::string mixed =
        save_module("Blend", module_project({make_node("x", "Mixer", "custom")}), store);
    EXPECT_EQ(member(mixed, "manifest.json"),
              "{\n  \"format\": \"orvs-morv\",\n  \"version\": 2,\n  \"name\": \"Blend\",\n  "
              "\"library\": true\n}");
    EXPECT_EQ(member(mixed, "library/blocks/Mixer.oblib"),
              slurp(first->user_dir() + "/Mixer.oblib"));
    const std::optional<ProjectLibraryBundle> bundle = read_morv_embedded_bundle(mixed);
    ASSERT_TRUE(bundle.has_value());
    ASSERT_EQ(bundle->entries.size(), 1u);
    EXPECT_EQ(bundle->entries[0].sha256, sha256_hex(slurp(first->user_dir() + "/Mixer.oblib")));
}

TEST_F(ModuleSaveTest, SavingAgainRewritesTheModulesOwnFile) {
    const std::string original = save_module("Pump", module_project(), store);
    const std::string renamed = first->user_dir() + "/old_name.morv";
    ASSERT_TRUE(QFile::rename(QString::fromStdString(original), QString::fromStdString(renamed)));
    Project changed = module_project({make_node("extra", "")});
    EXPECT_EQ(save_module("Pump", changed, store), renamed);
    EXPECT_EQ(replace_module("Pump", changed, store), renamed);
    EXPECT_EQ(files_in(first->user_dir()), std::vector<std::string>{"old_name.morv"});
    EXPECT_EQ(store.load_module_project("Pump")->nodes.size(), 3u);
}

TEST_F(ModuleSaveTest, ReplacingNeedsAStoredModuleAndRemovingPassesOverUnknownNames) {
    EXPECT_EQ(save_error([&] { replace_module(" Ghost ", module_project(), store); }),
              "Модуль «Ghost» не найден в библиотеке Custom.");
    EXPECT_TRUE(files_in(first->user_dir()).empty());
    save_module("Pump", module_project(), store);
    save_module("Valve", module_project(), store);
    remove_saved_modules({"Ghost", "  ", " Pump "}, store);
    EXPECT_EQ(files_in(first->user_dir()), std::vector<std::string>{"Valve.morv"});
    EXPECT_FALSE(store.name_exists_in_module_store("Pump"));
}
