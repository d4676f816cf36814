// Saving projects as stored modules: the checks, the archive written, replacing and removing.

#include <unistd.h>

#include <QDateTime>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "archive_test_support.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "storage/archive.hpp"
#include "storage/library_bundle.hpp"
#include "storage/module_save.hpp"
#include "storage/morv_format.hpp"

using namespace orvs;
using namespace orvs::testing_support;

namespace {

// Turns the outcome of a call into text, so one comparison covers both the message and the fact of
// the refusal: a call that throws nothing gives "saved", which then differs from the expected
// message.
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
    // Stored while no block file claims the name, so the last check below can meet a module and a
    // block both called Mixer2.
    save_module("Mixer2", module_project(), store);
    Project two_inputs;
    // Two input blocks and no output block break two rules at once. The expected message carries
    // both findings, joined by a line break.
    two_inputs.nodes = {make_node("a", "module_inputs"), make_node("b", "module_inputs")};
    // Each row fails for a different reason. " Mixer " is padded, yet its message names «Mixer»,
    // so the name is trimmed before it is looked up and quoted.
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
    // The folder already holds the block and the module made above. The listing is taken after
    // them, so that a file left behind by a refused save is the only thing that can change it.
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

TEST_F(ModuleSaveTest, ModulesLargerThanTheReadersTakeAreNotSaved) {
    const std::string cap = std::to_string(limits::MORV_MAX_BYTES);
    Node big = make_node("c1", "");
    // A run of one letter as long as the cap pushes project.json over it once the JSON around the
    // code is added. Such a run compresses to very little, so the refusal has to come from the
    // size of the member and not from that of the finished archive.
    big.code.assign(limits::MORV_MAX_BYTES, 'p');
    const std::string member =
        save_error([&] { save_module("Pump", module_project({big}), store); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The byte count in the middle of the message is left open, and the end is checked separately.
    EXPECT_EQ(member.rfind("Сохранение отменено: project.json занимает ", 0), 0u) << member;
    EXPECT_TRUE(member.ends_with("допустимо не больше " + cap)) << member;

    // Each member under the cap, the archive over it: code that does not compress.
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // With 64 different characters each byte carries 6 bits, so compression can save about a
    // quarter: 4,000,000 characters still take about 3,000,000 bytes. Three such texts add up in
    // the archive, since ZIP members are compressed separately and gain nothing from resembling
    // each other.
    std::string noise(4'000'000, ' ');
    // The fixed seed gives the same text on every run, and unsigned arithmetic wraps at 32 bits
    // without undefined behaviour.
    std::uint32_t state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so bits 16 to 21 are used.
        // Together they repeat only after 2^22 = 4,194,304 steps, more than the 4,000,000
        // characters needed, so the text holds no repeated cycle.
        c = digits[(state >> 16) % 64];
    }
    add_custom("Noise A", noise);
    add_custom("Noise B", noise + "b");
    big.code = noise + "c";
    // The two custom nodes make the save embed their block files, so the archive carries the noise
    // three times: once in project.json and twice in its library.
    Project project = module_project(
        {big, make_node("a", "Noise A", "custom"), make_node("b", "Noise B", "custom")});
    const std::string archive = save_error([&] { save_module("Pump", project, store); });
    EXPECT_EQ(archive.rfind("Сохранение отменено: Pump.morv занимает ", 0), 0u) << archive;
    EXPECT_TRUE(archive.ends_with("допустимо не больше " + cap)) << archive;
    // No Pump.morv stays behind after either refusal. The block files show how a space in a name
    // becomes an underscore in the file name.
    EXPECT_EQ(files_in(first->user_dir()),
              (std::vector<std::string>{"Noise_A.oblib", "Noise_B.oblib"}));
}

TEST_F(ModuleSaveTest, WritesTheArchiveMembersInOrderWithItsEmbeddedLibrary) {
    // The padded name must be trimmed before it becomes the file name, or the next check would see
    // spaces in it.
    const std::string plain = save_module(" Pump ", module_project(), store);
    EXPECT_EQ(QFileInfo(QString::fromStdString(plain)).fileName().toStdString(), "Pump.morv");
    // Comparing vectors checks the order of the members as well as their names. The library index
    // is written even when the project uses no custom block, with an empty list of entries.
    EXPECT_EQ(member_names(plain), (std::vector<std::string>{"manifest.json", "project.json",
                                                             "facade.json", "library/index.json"}));
    // Compared as parsed JSON, so layout does not matter here. A module without embedded blocks
    // keeps version 1 and has no "library" member.
    EXPECT_EQ(py::json_loads(member(plain, "manifest.json")),
              Json::parse(R"({"format": "orvs-morv", "version": 1, "name": "Pump"})"));
    EXPECT_EQ(py::json_loads(member(plain, "library/index.json"))["entries"], Json::array());
    EXPECT_EQ(read_morv_file(plain).project, module_project());

    add_custom("Mixer", "pass");
    const std::string mixed =
        save_module("Blend", module_project({make_node("x", "Mixer", "custom")}), store);
    // Compared byte for byte, which fixes the two-space indent and the order of the keys. One
    // embedded block is enough to raise the version to 2 and add the "library" flag.
    EXPECT_EQ(member(mixed, "manifest.json"),
              "{\n  \"format\": \"orvs-morv\",\n  \"version\": 2,\n  \"name\": \"Blend\",\n  "
              "\"library\": true\n}");
    // The block is embedded as an exact copy of its file. The digest checked below is taken over
    // the same bytes, so writing the JSON anew on the way would break both checks.
    EXPECT_EQ(member(mixed, "library/blocks/Mixer.oblib"),
              slurp(first->user_dir() + "/Mixer.oblib"));
    const std::optional<ProjectLibraryBundle> bundle = read_morv_embedded_bundle(mixed);
    // Stops the test here when there is no bundle, since the lines below dereference it and then
    // index its entries.
    ASSERT_TRUE(bundle.has_value());
    ASSERT_EQ(bundle->entries.size(), 1u);
    EXPECT_EQ(bundle->entries[0].sha256, sha256_hex(slurp(first->user_dir() + "/Mixer.oblib")));
}

TEST_F(ModuleSaveTest, SavingAgainRewritesTheModulesOwnFile) {
    const std::string original = save_module("Pump", module_project(), store);
    const std::string renamed = first->user_dir() + "/old_name.morv";
    // Only the file name changes; the manifest inside still says Pump. A save that went by file
    // name would miss this module and create a second archive for the same name.
    ASSERT_TRUE(QFile::rename(QString::fromStdString(original), QString::fromStdString(renamed)));
    Project changed = module_project({make_node("extra", "")});
    EXPECT_EQ(save_module("Pump", changed, store), renamed);
    EXPECT_EQ(replace_module("Pump", changed, store), renamed);
    EXPECT_EQ(files_in(first->user_dir()), std::vector<std::string>{"old_name.morv"});
    // The count includes the added node, so the changed project was stored under the old file
    // name.
    EXPECT_EQ(store.load_module_project("Pump")->nodes.size(), 3u);
}

TEST_F(ModuleSaveTest, ReplacingNeedsAStoredModuleAndRemovingPassesOverUnknownNames) {
    // The error quotes the trimmed name, and the folder stays empty: replacing does not fall back
    // to creating the module.
    EXPECT_EQ(save_error([&] { replace_module(" Ghost ", module_project(), store); }),
              "Модуль «Ghost» не найден в библиотеке Custom.");
    EXPECT_TRUE(files_in(first->user_dir()).empty());
    save_module("Pump", module_project(), store);
    save_module("Valve", module_project(), store);
    // The unknown and the blank name come first, so stopping at either of them would leave Pump in
    // place. The padded name still matches its module.
    remove_saved_modules({"Ghost", "  ", " Pump "}, store);
    EXPECT_EQ(files_in(first->user_dir()), std::vector<std::string>{"Valve.morv"});
    EXPECT_FALSE(store.name_exists_in_module_store("Pump"));
}

namespace {

// Module archive bytes under a manifest name, built in a scratch file.
std::string morv_bytes(const std::string& scratch, const std::string& name) {
    // The scratch path may be used again for the next archive, because the bytes are read back
    // before the caller gets them.
    write_zip_archive(scratch, {{"manifest.json", json_file_text(morv_manifest_json(name, false))},
                                {"project.json", json_file_text(module_project().to_dict())},
                                {"facade.json", "{}"}});
    return slurp(scratch);
}

// Rewrites a file in place (the same file, as an editor or a copy tool does) and moves its
// modification time on, so that only the size and the time tell the change.
void rewrite_in_place(const std::string& path, const std::string& bytes, int seconds_later) {
    const QString file_path = QString::fromStdString(path);
    // Read before the write, so the step counts from the file's previous time and not from the
    // clock. Successive calls with 2, 4 and 6 therefore land 2, 6 and 12 seconds after the first
    // time, each later than the last.
    const QDateTime before = QFileInfo(file_path).lastModified();
    QFile file(file_path);
    // A failed assertion leaves only this helper; the calling test goes on with the file as it is.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    file.close();
    // The first handle is closed so that its buffered bytes reach the file before the time is set;
    // a later flush would move the time again. This open must not truncate, or the new contents
    // would be lost.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(before.addSecs(seconds_later), QFileDevice::FileModificationTime));
}

}  // namespace

TEST_F(ModuleSaveTest, EveryChangeOfTheStoreIsSeenByTheNextLookup) {
    const std::string dir = first->user_dir();
    const std::string scratch = work("scratch.morv");
    const std::string valve_1 = morv_bytes(scratch, "Valve_1");
    const std::string valve_2 = morv_bytes(scratch, "Valve_2");
    // The row that keeps the size and changes only the time relies on this. Names of equal length
    // do not by themselves guarantee compressed archives of equal length.
    ASSERT_EQ(valve_1.size(), valve_2.size());
    const std::string dup = morv_bytes(scratch, "Dup");
    // Root reads files whatever their permission bits say, so the last row expects a different
    // result for it.
    const bool root = ::geteuid() == 0;

    struct Change {
        std::string label;
        std::function<void()> apply;
        bool through_store;  // then seen even inside a lookup batch opened before it
        std::vector<std::string> listed;
        std::vector<std::pair<std::string, std::string>> found;  // name, file name or ""
    };
    // The rows run in order on one folder and build on each other, so a row cannot be moved or
    // dropped alone. For example, the truncated Pump.morv stays there to the end and must keep
    // being passed over.
    const std::vector<Change> changes{
        {"saved",
         [&] { save_module("Pump", module_project(), store); },
         true,
         {"Pump"},
         {{"Pump", "Pump.morv"}}},
        {"replaced",
         [&] { replace_module("Pump", module_project({make_node("extra", "")}), store); },
         true,
         {"Pump"},
         {{"Pump", "Pump.morv"}}},
        {"rewritten outside with a new size and time",
         [&] { rewrite_in_place(dir + "/Pump.morv", valve_1, 2); },
         false,
         {"Valve_1"},
         {{"Pump", ""}, {"Valve_1", "Pump.morv"}}},
        {"rewritten outside with the same size and a new time",
         [&] { rewrite_in_place(dir + "/Pump.morv", valve_2, 4); },
         false,
         {"Valve_2"},
         {{"Valve_1", ""}, {"Valve_2", "Pump.morv"}}},
        {"truncated outside",
         [&] { rewrite_in_place(dir + "/Pump.morv", "PK\x03\x04", 6); },
         false,
         {},
         {{"Valve_2", ""}}},
        {"imported from an embedded library",
         [&] {
             // The entry's name gives the file name, while the manifest in the bytes gives the
             // module name. The import is therefore listed as Valve_2 but found in Gear.morv.
             write_morv_bytes_to_custom({"Gear", "module", "", "", 0}, valve_2, store);
         },
         true,
         {"Valve_2"},
         {{"Valve_2", "Gear.morv"}}},
        {"two archives placed outside claim one name",
         [&] {
             // Written in reverse order, so that a_dup.morv can win only by its file name and not
             // by being older. The shared name is listed once, and removing it later deletes just
             // the winner, which brings b_dup.morv forward.
             put(dir + "/b_dup.morv", dup);
             put(dir + "/a_dup.morv", dup);
         },
         false,
         {"Dup", "Valve_2"},
         {{"Dup", "a_dup.morv"}}},
        {"the first of them removed",
         [&] { remove_saved_modules({" Dup "}, store); },
         true,
         {"Dup", "Valve_2"},
         {{"Dup", "b_dup.morv"}}},
        {"the second replaced by a folder",
         [&] {
             // The folder keeps the .morv name, so the lookup has to notice that the entry is no
             // longer a file.
             QFile::remove(QString::fromStdString(dir + "/b_dup.morv"));
             QDir().mkpath(QString::fromStdString(dir + "/b_dup.morv"));
         },
         false,
         {"Valve_2"},
         {{"Dup", ""}}},
        {"made unreadable",
         [&] { QFile::setPermissions(QString::fromStdString(dir + "/Gear.morv"), {}); },
         false,
         root ? std::vector<std::string>{"Valve_2"} : std::vector<std::string>{},
         {{"Valve_2", root ? "Gear.morv" : ""}}},
    };
    if (root) std::printf("running as root: an archive without read permission stays readable\n");

    // Another spelling of the folder reaches the same index.
    const FileModuleStore other(dir + "/../custom/");
    // Asks both stores, so a change made through one must also reach the other. An empty file name
    // in a row means that the name must not be found at all.
    auto expect_state = [&](const Change& change, const char* when) {
        const std::string where = change.label + " (" + when + ")";
        EXPECT_EQ(store.list_saved_module_names(), change.listed) << where;
        EXPECT_EQ(other.list_saved_module_names(), change.listed) << where;
        for (const auto& [name, file] : change.found) {
            const std::optional<std::string> path = store.find_morv_path(name);
            // A missing path becomes an empty string, which lets found and absent names share one
            // comparison.
            EXPECT_EQ(path ? QFileInfo(QString::fromStdString(*path)).fileName().toStdString()
                           : std::string(),
                      file)
                << where << ": " << name;
            EXPECT_EQ(store.name_exists_in_module_store(name), !file.empty())
                << where << ": " << name;
            EXPECT_EQ(other.name_exists_in_module_store(name), !file.empty())
                << where << ": " << name;
        }
    };
    for (const Change& change : changes) {
        if (change.through_store) {
            const LookupBatch batch;
            // This lookup comes before the change, so the batch already holds an answer. If a
            // write through the store did not refresh it, the checks inside the batch would see
            // the old listing.
            store.list_saved_module_names();
            change.apply();
            expect_state(change, "in the batch");
        } else {
            change.apply();
        }
        // Runs after the batch has been closed at the end of its block, so each change is also
        // checked by a fresh lookup.
        expect_state(change, "next lookup");
    }
    EXPECT_EQ(store.load_module_project("Valve_2"), module_project());
}

TEST_F(ModuleSaveTest, LookupsOnAnotherThreadWhileModulesAreWritten) {
    save_module("Base", module_project(), store);
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    // The reader only counts its misses; the checks run on the main thread after the join.
    std::atomic<int> inconsistent{0};
    std::thread reader([&] {
        while (!done) {
            // A new batch in each round lets the reader pick up what was written meanwhile, while
            // the listing and the search below share one batch.
            const LookupBatch batch;
            const std::vector<std::string> names = store.list_saved_module_names();
            // The module written first stays listed and found whatever else is written.
            if (std::find(names.begin(), names.end(), "Base") == names.end()) ++inconsistent;
            if (!store.find_morv_path("Base")) ++inconsistent;
            ++lookups;
        }
    });
    for (int i = 0; i < 30; ++i) {
        save_module("M" + std::to_string(i), module_project(), store);
        // Removes the module before the current one on every third round: M1, M4 and so on up to
        // M28, ten in all. With Base, 1 + 30 - 10 = 21 modules remain, the number checked at the
        // end.
        if (i % 3 == 2) remove_saved_modules({"M" + std::to_string(i - 1)}, store);
    }
    // Has to be set before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    // Without at least one completed round, a count of zero inconsistencies would prove nothing.
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(store.list_saved_module_names().size(), 21u);
}
