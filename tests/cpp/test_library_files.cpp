// Library folders, .oblib files, path rules and the archive helpers, on real temporary folders.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <fstream>
#include <sstream>

#include "file_size_limit.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "storage/archive.hpp"
#include "storage/lorv_format.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

using namespace orvs;

namespace {

// ORVS_FIXTURES_DIR has to be a string literal supplied by the build. The tests read from this
// folder as the resource root and also take their expected files from it.
const std::string FIXTURES = std::string(ORVS_FIXTURES_DIR) + "/library";

// Binary mode keeps line ends as stored, which the byte comparisons below need. A file that cannot
// be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are created first because an ofstream creates only the file itself. An existing
// file is overwritten, and the stream closes on return, so the next library call sees the complete
// content.
void put(const std::string& path, const std::string& bytes) {
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string file_name(const std::string& path) {
    return QFileInfo(QString::fromStdString(path)).fileName().toStdString();
}

// A resource root (the fixture library unless a test makes its own) and an executable folder
// in a temporary folder, so that user writes land there.
class LibraryFolders : public ::testing::Test {
protected:
    // Only the path of the executable folder is set here; the folder itself is not created. A test
    // that needs it makes it through put, mkpath or a library write, and one test relies on it
    // being absent at first.
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        exe_dir = temp.path().toStdString() + "/exe";
        set_storage_roots(StorageRoots{FIXTURES, exe_dir});
    }
    // The roots are set through a free function and would outlive the fixture object, so they are
    // reset before the temporary folder they point into is removed.
    void TearDown() override { set_storage_roots(std::nullopt); }
    // This spells out by hand where user entries are expected, so that tests can plant files
    // there. UserFolderFallsBackWhenTheExecutableFolderCannotHoldIt compares it with the path the
    // library computes.
    std::string user_dir() const { return exe_dir + "/block_lib/custom"; }

    // GoogleTest builds a new fixture object for each test, so each starts with an empty folder.
    // QTemporaryDir deletes its folder when destroyed, which happens after TearDown.
    QTemporaryDir temp;
    std::string exe_dir;
};

TEST(Slug, DisplayNamesBecomeSafeStems) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  My Block (v2)  ", "My_Block_v2"},
        {"Мой блок 2", "2"},
        {"Блок", "block"},
        {"...", "block"},
        {"", "block"},
        {"   ", "block"},
        {".hidden.", "hidden"},
        {"a-b.c", "a-b.c"},
        {"__x__y__", "x_y"},
        {"-lead-", "-lead-"},
        {"a\tb\u00a0c", "a_b_c"},
        {std::string(130, 'q'), std::string(120, 'q')},
    };
    for (const auto& [name, slug] : cases) {
        EXPECT_EQ(filename_slug(name), slug) << name;
    }
}

TEST(Slug, NewStemsAvoidTakenNamesAndDeviceNames) {
    // Taken names are complete file names with their suffix, while the function returns only a
    // stem.
    const std::set<std::string> taken{"block.oblib", "block_2.oblib", "con_.oblib"};
    // The Cyrillic name falls back to "block"; block.oblib and block_2.oblib are both taken, so
    // the counter, which starts at 2, stops at 3.
    EXPECT_EQ(unique_slug_stem("Блок", ".oblib", taken), "block_3");
    // Names are compared without regard to case, yet the result keeps the case of the input. This
    // avoids two files that would collide on a case-insensitive file system.
    EXPECT_EQ(unique_slug_stem("BLOCK", ".oblib", taken), "BLOCK_3");
    EXPECT_EQ(unique_slug_stem("Free", ".oblib", taken), "Free");
    // Windows reserves device names such as CON, COM7 and LPT1 in any letter case, so an
    // underscore is appended.
    EXPECT_EQ(unique_slug_stem("CON", ".oblib", {}), "CON_");
    // The two rules combine in order: "con" first becomes "con_", and as con_.oblib is taken the
    // counter is added to that, giving "con__2".
    EXPECT_EQ(unique_slug_stem("con", ".oblib", taken), "con__2");
    EXPECT_EQ(unique_slug_stem("com7", ".morv", {}), "com7_");
    // Windows also reserves a device name that is followed by an extension, so the part before the
    // dot decides, but the underscore goes at the end of the whole stem.
    EXPECT_EQ(unique_slug_stem("lpt1.x", ".oblib", {}), "lpt1.x_");
    // Only the exact device names count. COM10 and console merely begin like one and stay
    // unchanged.
    EXPECT_EQ(unique_slug_stem("COM10", ".oblib", {}), "COM10");
    EXPECT_EQ(unique_slug_stem("console", ".oblib", {}), "console");
}

TEST(Paths, ProjectPathRules) {
    struct Case {
        // An absent path is a separate case from a blank one; both must be rejected.
        std::optional<std::string> text;
        bool valid;
    };
    // The length limit is inclusive: 2048 characters pass and 2049 fail. Text that reads like a
    // Python import line is refused, but a slash, as in "import os/x", makes it a path again. The
    // entry with the zero byte passes its length 3 explicitly, since a plain literal would end at
    // that byte and become just "a".
    const std::vector<Case> validity{
        {std::nullopt, false},
        {"import os", false},
        {"from x import y", false},
        {"import os/x", true},
        {"importer", true},
        {"C:", true},
        {"/tmp/plant.lorv", true},
        {std::string(2049, 'a'), false},
        {std::string(2048, 'a'), true},
        {"a\tb", false},
        {"a\nb", false},
        {"a\rb", false},
        {std::string("a\0b", 3), false},
        {"   ", false},
        {"  plant.json  ", true},
    };
    for (const Case& c : validity) {
        // The failure message is cut to 40 characters so that the 2049-character case does not
        // flood the log.
        EXPECT_EQ(is_valid_project_storage_path(c.text), c.valid)
            << c.text.value_or("<none>").substr(0, 40);
    }

    QTemporaryDir temp;
    const QString loop = temp.path() + "/loop";
    // The link points to itself, so resolving any path below it fails with a loop error. That must
    // give false, whereas a folder that simply does not exist yet is still a valid place to save.
    ASSERT_TRUE(QFile::link(loop, loop));
    EXPECT_FALSE(is_valid_project_storage_path((loop + "/plant.lorv").toStdString()));
    EXPECT_TRUE(is_valid_project_storage_path((temp.path() + "/missing/plant.lorv").toStdString()));

    // The suffix .lorv is added only when the last path component has none. The dot in the folder
    // "/a.b" does not count, nor does the leading dot of ".hidden", and an existing suffix keeps
    // its spelling.
    const std::vector<std::pair<std::string, std::string>> save_paths{
        {"C:/work/plant", "C:/work/plant.lorv"},
        {"plant.json", "plant.json"},
        {"plant.LORV", "plant.LORV"},
        {"/a.b/plant", "/a.b/plant.lorv"},
        {".hidden", ".hidden.lorv"},
    };
    for (const auto& [path, expected] : save_paths) {
        EXPECT_EQ(coerce_save_path(path), expected) << path;
    }

    // Only a .lorv project, in any letter case, lends its stem to the database name. Just the last
    // suffix is removed, so a.b.lorv gives a.b_runtime_db.json. Other project types in the same
    // folder share orvs_runtime_db.json.
    const std::vector<std::pair<std::string, std::string>> db_paths{
        {"/w/Plant.LORV", "/w/Plant_runtime_db.json"}, {"/w/a.b.lorv", "/w/a.b_runtime_db.json"},
        {"/w/plant.json", "/w/orvs_runtime_db.json"},  {"Plant.lorv", "Plant_runtime_db.json"},
        {"/w/plant.morv", "/w/orvs_runtime_db.json"},
    };
    for (const auto& [path, expected] : db_paths) {
        EXPECT_EQ(runtime_db_path_next_to_project(path), expected) << path;
    }

    EXPECT_TRUE(is_lorv_path("/x/P.LoRv"));
    // A name that consists of a leading dot and letters has no suffix, so this is not a project
    // file.
    EXPECT_FALSE(is_lorv_path("/x/.lorv"));
    EXPECT_TRUE(is_morv_path("m.MORV"));
    EXPECT_FALSE(is_morv_path("m.morv.bak"));
    for (const std::string path : {"a.lorv", "b.JSON", "c.Morv"}) {
        EXPECT_TRUE(looks_like_openable_orvs_document(path)) << path;
    }
    // The bare words "json" and "lorv" show that a real suffix is required, not just matching
    // final letters.
    for (const std::string path : {"a.oblib", "json", "c.txt", "lorv"}) {
        EXPECT_FALSE(looks_like_openable_orvs_document(path)) << path;
    }
}

TEST_F(LibraryFolders, BuiltInKindsStayVisibleBesideAnExecutableLibrary) {
    // A user folder beside the executable must not hide the shipped include and network entries.
    QDir().mkpath(QString::fromStdString(exe_dir + "/block_lib/include"));
    // Once a block_lib folder exists beside the executable it becomes the root. The loads below
    // must still merge in the fixture library, because this folder holds no entries yet.
    EXPECT_EQ(block_lib_root(), exe_dir + "/block_lib");
    const TemplateMap include = load_oblib_subdir(BlockLibKind::Include);
    EXPECT_TRUE(include.count("Start"));
    EXPECT_TRUE(include.count("Relay board"));
    EXPECT_TRUE(load_oblib_subdir(BlockLibKind::Network).count("UDP_Client"));

    // An entry placed beside the executable adds to the built-in ones and wins on a shared name.
    put(exe_dir + "/block_lib/include/start.oblib",
        R"({"version": 1, "name": "Start", "template": {"code": "local"}})");
    // Loading again must pick up the file just written, so an earlier result may not be reused.
    // Relay board has no local counterpart and has to survive the overlay.
    const TemplateMap overlaid = load_oblib_subdir(BlockLibKind::Include);
    EXPECT_EQ(overlaid.at("Start").at("code"), "local");
    EXPECT_TRUE(overlaid.count("Relay board"));
}

TEST_F(LibraryFolders, UserFolderFallsBackWhenTheExecutableFolderCannotHoldIt) {
    // Asking for the folder only computes its path. Creating it is left to the first write.
    EXPECT_EQ(user_block_lib_custom_root(), user_dir());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(user_dir())));  // not created

    // An executable folder below a plain file can never be created.
    put(temp.path().toStdString() + "/plainfile", "x");
    // The fallback lies in the user's data folder. Pointing XDG_DATA_HOME into the temporary
    // folder keeps the test from writing to the real one, and it must be set before the path is
    // asked for.
    qputenv("XDG_DATA_HOME", temp.path().toUtf8() + "/data");
    set_storage_roots(StorageRoots{FIXTURES, temp.path().toStdString() + "/plainfile/exe"});
    EXPECT_EQ(user_block_lib_custom_root(),
              temp.path().toStdString() + "/data/ORVS/block_lib/custom");
    const std::string written = write_oblib(BlockLibKind::Custom, "Mine", Json{{"code", "x"}});
    EXPECT_EQ(written, temp.path().toStdString() + "/data/ORVS/block_lib/custom/Mine.oblib");
    qunsetenv("XDG_DATA_HOME");
}

// An entry file either wraps its fields in a "template" object or is flat, with the fields beside
// the name. Both must come back as the same pair of name and template.
TEST_F(LibraryFolders, ReadingOneFileCoversBothLayouts) {
    const std::string dir = temp.path().toStdString() + "/files/";
    struct Case {
        std::string file;
        std::string content;
        std::string name;
        std::string templ;
    };
    // A missing name gives the file stem. A blank name gives an empty string in the wrapped layout
    // but the stem in the flat one. Flat files lose name, version, kind and meta, and the rest
    // becomes the template. A top-level array is valid JSON without an entry, so it yields an
    // empty pair and no exception.
    const std::vector<Case> cases{
        {"a.oblib",
         R"({"version": 1, "name": " A ", "template": {"code": "x", "_block_type": "logic"}})", "A",
         R"({"code":"x","_block_type":"logic"})"},
        {"Relay_board_x.oblib", R"({"template": {"code": "y"}})", "Relay_board_x",
         R"({"code":"y"})"},
        {"blank.oblib", R"({"name": "  ", "template": {"code": "y"}})", "", R"({"code":"y"})"},
        {"flat.oblib",
         R"({"name": "A", "params": {"p": 1}, "inputs": ["in_1"], "version": 1, "kind": "x", "meta": {}})",
         "A", R"({"params":{"p":1},"inputs":["in_1"]})"},
        {"flat_blank.oblib", R"({"name": " ", "_block_type": "init"})", "flat_blank",
         R"({"_block_type":"init"})"},
        {"empty_tpl.oblib", R"({"name": "E", "template": {}})", "E", "{}"},
        {"array.oblib", "[1, 2]", "", "{}"},
        {"num_name.oblib", R"({"name": 7, "template": {"code": ""}})", "7", R"({"code":""})"},
    };
    for (const Case& c : cases) {
        put(dir + c.file, c.content);
        const auto [name, templ] = read_oblib_file(dir + c.file);
        EXPECT_EQ(name, c.name) << c.file;
        // Comparing dumped text also checks the member order: "code" stays ahead of "_block_type",
        // which alphabetical sorting would reverse.
        EXPECT_EQ(templ.dump(), c.templ) << c.file;
    }
    // A template field may nest as deeply as a node's field (the field's own object counting).
    const auto nested = [](int levels) {
        std::string text;
        // The loop starts at 1 because the innermost empty object is a level of its own: nested(3)
        // gives {"a": {"a": {}}}.
        for (int i = 1; i < levels; ++i) text += "{\"a\": ";
        return text + "{}" + std::string(levels - 1, '}');
    };
    // The limit of 200 applies to the field. The two objects around "params" do not count towards
    // it, so this file is accepted although the document as a whole is deeper.
    const std::string deepest = R"({"template": {"params": )" + nested(200) + "}}";
    put(dir + "deepest.oblib", deepest);
    EXPECT_EQ(py::json_depth(read_oblib_file(dir + "deepest.oblib").second["params"]), 200u);
    // In order: truncated JSON, a byte that is not valid UTF-8, NaN, which standard JSON does not
    // have, and a field one level too deep in the wrapped and then in the flat layout.
    for (const std::string& bad :
         {std::string("{\"name\": "), std::string("{\"name\": \"\xff\"}"),
          std::string("{\"a\": NaN}"), R"({"template": {"params": )" + nested(201) + "}}",
          R"({"name": "flat", "params": )" + nested(201) + "}"}) {
        put(dir + "bad.oblib", bad);
        EXPECT_THROW(read_oblib_file(dir + "bad.oblib"), StorageError) << bad.substr(0, 60);
    }
    EXPECT_THROW(read_oblib_file(dir + "missing.oblib"), StorageError);
}

TEST_F(LibraryFolders, LoadingAKindSkipsBadFilesAndLetsTheUserFolderWin) {
    const TemplateMap include = load_oblib_subdir(BlockLibKind::Include);
    std::vector<std::string> names;
    // The map is walked in load order, not by key, so this also checks the order of the files.
    // Paths sort by character code, which puts old_flat after the capitalised names.
    for (const auto& [name, templ] : include) {
        names.push_back(name);
    }
    // Sorted by path: Gate, Relay_board, Start, old_flat; the array and broken files are skipped.
    EXPECT_EQ(names, (std::vector<std::string>{"Gate", "Relay board", "Start", "Old flat"}));
    EXPECT_EQ(include.at("Old flat").dump(),
              R"({"_block_type":"logic","params":{"a":"1"},"inputs":["in_1"]})");

    TemplateMap custom = load_oblib_subdir(BlockLibKind::Custom);
    EXPECT_TRUE(custom.count("Relay board x"));  // blank name: stem with spaces
    EXPECT_EQ(custom.at("Shared").at("code"), "# built-in copy");

    // The file name deliberately differs from Shared.oblib: overriding goes by the entry's name,
    // not by its file.
    put(user_dir() + "/zz_shared.oblib",
        R"({"version": 1, "name": "Shared", "template": {"code": "# mine"}})");
    custom = load_oblib_subdir(BlockLibKind::Custom);
    EXPECT_EQ(custom.at("Shared").at("code"), "# mine");
    // Finding goes through the built-in Custom folder first.
    EXPECT_EQ(find_oblib_path(BlockLibKind::Custom, " Shared "),
              FIXTURES + "/block_lib/custom/Shared.oblib");
    // An unknown name and a blank one both give no path; neither is an exception.
    EXPECT_EQ(find_oblib_path(BlockLibKind::Custom, "Nothing"), std::nullopt);
    EXPECT_EQ(find_oblib_path(BlockLibKind::Custom, "  "), std::nullopt);
}

TEST_F(LibraryFolders, EveryListedEntryCanBeFoundRewrittenAndDeleted) {
    put(user_dir() + "/Valve_block.oblib",
        R"({"version": 1, "name": " ", "template": {"code": "blank"}})");
    put(user_dir() + "/No_member.oblib", R"({"version": 1, "template": {"code": "stem"}})");
    put(user_dir() + "/dup_a.oblib", R"({"version": 1, "name": "Dup", "template": {"code": "a"}})");
    put(user_dir() + "/dup_b.oblib", R"({"version": 1, "name": "Dup", "template": {"code": "b"}})");
    put(user_dir() + "/Empty_tpl.oblib", R"({"version": 1, "name": " ", "template": {}})");
    struct Case {
        std::string name;         // as listed by loading
        std::string found_file;   // empty: not found
        std::string loaded_code;  // empty: not loaded
    };
    // For a blank name the listed name is the stem with underscores turned into spaces, while a
    // missing name keeps the stem as it is. An entry with an empty template is neither listed nor
    // found.
    const std::vector<Case> cases{
        {"Valve block", "Valve_block.oblib", "blank"},
        {"No_member", "No_member.oblib", "stem"},
        {"Dup", "dup_a.oblib", "b"},  // finding takes the first file, loading the last
        {"Empty tpl", "", ""},
    };
    const TemplateMap loaded = load_oblib_subdir(BlockLibKind::Custom);
    for (const Case& c : cases) {
        // The added spaces check that the lookup trims the name it is given.
        const auto found = find_oblib_path(BlockLibKind::Custom, " " + c.name + " ");
        EXPECT_EQ(found ? file_name(*found) : "", c.found_file) << c.name;
        // The count check is needed because at() throws for a name that was not loaded, as with
        // "Empty tpl".
        EXPECT_EQ(loaded.count(c.name) ? loaded.at(c.name).at("code").get<std::string>() : "",
                  c.loaded_code)
            << c.name;
    }

    // Rewriting a blank-named entry goes to its own file, which then carries the name.
    const std::string valve =
        write_oblib(BlockLibKind::Custom, "Valve block", Json{{"code", "v2"}});
    EXPECT_EQ(file_name(valve), "Valve_block.oblib");
    EXPECT_EQ(read_oblib_file(valve).first, "Valve block");
    EXPECT_EQ(load_oblib_subdir(BlockLibKind::Custom).at("Valve block").at("code"), "v2");

    put(user_dir() + "/Gone_too.oblib", R"({"version": 1, "name": "", "template": {"code": "x"}})");
    EXPECT_TRUE(delete_oblib_by_display_name(BlockLibKind::Custom, "Gone too"));
    EXPECT_FALSE(load_oblib_subdir(BlockLibKind::Custom).count("Gone too"));
    // Deleting follows the same listing rules as loading, so a file with an empty template is not
    // matched and the result is false.
    EXPECT_FALSE(delete_oblib_by_display_name(BlockLibKind::Custom, "Empty tpl"));
}

TEST_F(LibraryFolders, WritingMatchesTheFileFormatByteForByte) {
    const Json templ = py::json_loads(slurp(FIXTURES + "/expected/written_template.json"));
    // The name is stored trimmed, but the file name comes from its slug: the Cyrillic letters,
    // spaces and brackets drop out and only "2" is left.
    const std::string path = write_oblib(BlockLibKind::Custom, "  Насос (2) ", templ);
    EXPECT_EQ(path, user_dir() + "/2.oblib");
    // Indentation, member order and line ends all count here, so a change to the written layout
    // needs a matching change to the fixture file.
    EXPECT_EQ(slurp(path), slurp(FIXTURES + "/expected/written_entry.oblib"));
    const auto [name, back] = read_oblib_file(path);
    EXPECT_EQ(name, "Насос (2)");
    EXPECT_EQ(back.dump(), templ.dump());
}

TEST_F(LibraryFolders, EntriesWhoseSlugsCoincideKeepTheirOwnFiles) {
    // The two Cyrillic names both slug to "block", and BLOCK clashes with that when case is
    // ignored. Each write therefore has to notice the files before it and move on to the next
    // number.
    const std::string first = write_oblib(BlockLibKind::Custom, "Блок", Json{{"code", "first"}});
    const std::string second =
        write_oblib(BlockLibKind::Custom, "Другой", Json{{"code", "second"}});
    const std::string third = write_oblib(BlockLibKind::Custom, "BLOCK", Json{{"code", "third"}});
    EXPECT_EQ(file_name(first), "block.oblib");
    EXPECT_EQ(file_name(second), "block_2.oblib");
    EXPECT_EQ(file_name(third), "BLOCK_3.oblib");
    // Rewriting an entry goes to the file that holds it.
    EXPECT_EQ(write_oblib(BlockLibKind::Custom, "Другой", Json{{"code", "second v2"}}), second);
    EXPECT_EQ(file_name(write_oblib(BlockLibKind::Custom, "CON", Json{{"code", "dev"}})),
              "CON_.oblib");

    const TemplateMap custom = load_oblib_subdir(BlockLibKind::Custom);
    EXPECT_EQ(custom.at("Блок").at("code"), "first");
    EXPECT_EQ(custom.at("Другой").at("code"), "second v2");
    EXPECT_EQ(custom.at("BLOCK").at("code"), "third");
    EXPECT_EQ(custom.at("CON").at("code"), "dev");
    // Six writes leave four files: rewriting an existing entry must not create another, and CON
    // adds one of its own.
    EXPECT_EQ(QDir(QString::fromStdString(user_dir())).entryList(QDir::Files).size(), 4);
}

TEST_F(LibraryFolders, AFailedWriteLeavesThePreviousFileIntact) {
    const std::string entry = write_oblib(BlockLibKind::Custom, "Kept", Json{{"code", "old"}});
    const std::string archive = temp.path().toStdString() + "/kept.morv";
    write_zip_archive(archive, {{"project.json", "{}"}});
    // The bytes are captured before the limit applies, so the comparison at the end has an
    // untouched reference.
    const std::string entry_bytes = slurp(entry);
    const std::string archive_bytes = slurp(archive);

    // Random bytes do not compress, so the archive too outgrows the limit.
    std::string noise(300000, '\0');
    // A fixed seed makes the text the same on each run. The unsigned arithmetic wraps modulo 2^32,
    // and the shift takes higher bits because the low bits of such a generator repeat quickly.
    std::uint32_t state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>('a' + (state >> 16) % 26);
    }
    {
        // The limit is 65536 bytes. Letters drawn from 26 carry about 4.7 bits each, so 300000 of
        // them need roughly 176000 bytes even when compressed. The extra block destroys the limit
        // before the checks that follow.
        FileSizeLimit limit(64 * 1024);
        EXPECT_THROW(write_oblib(BlockLibKind::Custom, "Kept", Json{{"code", noise}}),
                     StorageError);
        EXPECT_THROW(write_zip_archive(archive, {{"project.json", noise}}), StorageError);
    }
    EXPECT_EQ(slurp(entry), entry_bytes);
    EXPECT_EQ(slurp(archive), archive_bytes);
    // No temporary file is left behind.
    EXPECT_EQ(QDir(QString::fromStdString(user_dir())).entryList(QDir::Files | QDir::Hidden).size(),
              1);
    // Only files are counted, so the exe folder does not add to the one archive. Hidden files are
    // included because a leftover temporary file could have a name starting with a dot.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(LibraryFolders, DeletingRemovesEveryFileOfTheName) {
    // Both files must match although one stores its name with a leading space and the request has
    // a trailing one: names are trimmed on both sides.
    put(user_dir() + "/one.oblib", R"({"name": "Twice", "template": {"code": "1"}})");
    put(user_dir() + "/two.oblib", R"({"name": " Twice", "template": {"code": "2"}})");
    put(user_dir() + "/other.oblib", R"({"name": "Other", "template": {"code": "3"}})");
    // A file that cannot be parsed has no name to match, so deleting must pass over it without
    // failing and leave it in place.
    put(user_dir() + "/junk.oblib", "not json");
    EXPECT_FALSE(delete_oblib_by_display_name(BlockLibKind::Custom, "  "));
    EXPECT_TRUE(delete_oblib_by_display_name(BlockLibKind::Custom, "Twice "));
    // The second call finds nothing, which proves that the first removed both files and not just
    // one.
    EXPECT_FALSE(delete_oblib_by_display_name(BlockLibKind::Custom, "Twice"));
    const TemplateMap custom = load_oblib_subdir(BlockLibKind::Custom);
    EXPECT_FALSE(custom.count("Twice"));
    EXPECT_TRUE(custom.count("Other"));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(user_dir() + "/junk.oblib")));
}

TEST(ArchiveMembers, MemberCheckAcceptsRootAndLibraryMembersOnly) {
    struct Case {
        std::vector<std::string> names;
        ArchiveKind kind;
        std::string error;  // empty: accepted
    };
    // There are two kinds of refusal: a member in a folder that is not allowed, and an unknown
    // name in the root. The allowed set depends on the archive kind: facade.json belongs only to
    // .morv, the runtime database and library only to .lorv. Backslashes count as separators and a
    // leading one is ignored, but the message quotes the name as given. Letter case matters, so
    // "Library/" is refused.
    const std::vector<Case> cases{
        {{"project.json"}, ArchiveKind::Lorv, ""},
        {{"project.json", "manifest.json", "orvs_runtime_db.json", "library/", "library/index.json",
          "library/blocks/a.oblib", "library/modules/m.morv", "\\project.json"},
         ArchiveKind::Lorv,
         ""},
        {{"project.json", "notes.txt"},
         ArchiveKind::Lorv,
         "Неизвестный элемент архива .lorv: notes.txt"},
        {{"library/blocks/sub/a.oblib"},
         ArchiveKind::Lorv,
         "Вложения только в корне архива .lorv: library/blocks/sub/a.oblib"},
        {{"Library/index.json"},
         ArchiveKind::Lorv,
         "Вложения только в корне архива .lorv: Library/index.json"},
        {{"../../etc/passwd"},
         ArchiveKind::Lorv,
         "Вложения только в корне архива .lorv: ../../etc/passwd"},
        {{"facade.json"}, ArchiveKind::Lorv, "Неизвестный элемент архива .lorv: facade.json"},
        {{"facade.json", "manifest.json", "project.json"}, ArchiveKind::Morv, ""},
        {{"orvs_runtime_db.json"},
         ArchiveKind::Morv,
         "Неизвестный элемент архива .morv: orvs_runtime_db.json"},
        {{"a\\b.json"}, ArchiveKind::Morv, "Вложения только в корне архива .morv: a\\b.json"},
    };
    for (const Case& c : cases) {
        try {
            check_archive_members(c.names, c.kind);
            // This is reached only when nothing was thrown, so it fails for a case that expected
            // an error. The handler below covers the reverse, as a message never equals an empty
            // expectation.
            EXPECT_EQ(c.error, "") << c.names.back();
        } catch (const StorageError& error) {
            EXPECT_EQ(error.what(), c.error) << c.names.back();
        }
    }
    // Slashes at either end are ignored and backslashes are read as slashes before the name is
    // matched.
    for (const std::string name :
         {"library/index.json", "/library/blocks/x.oblib/", "library\\modules\\m.morv"}) {
        EXPECT_TRUE(is_library_zip_entry(name)) << name;
    }
    // Each folder takes only its own suffix and no subfolders. A bare folder member is not an
    // entry either.
    for (const std::string name :
         {"library/blocks/x.morv", "library/blocks/a/x.oblib", "LIBRARY/index.json",
          "library/modules/", "library/index.json.bak"}) {
        EXPECT_FALSE(is_library_zip_entry(name)) << name;
    }
}

TEST(ArchiveMembers, ZipRoundTripKeepsOrderAndCapsMemberSizes) {
    QTemporaryDir temp;
    const std::string path = temp.path().toStdString() + "/a.lorv";
    const std::string big(200000, 'z');
    write_zip_archive(
        path,
        {{"project.json", "{}"}, {"manifest.json", "{\"m\": 1}"}, {"library/index.json", big}});
    // Deflated: the highly compressible member makes the file far smaller than its content.
    EXPECT_LT(QFileInfo(QString::fromStdString(path)).size(), 20000);
    ZipReader zip(path);
    // Members must be listed in the order they were written, not sorted; here sorting would put
    // library/index.json first.
    EXPECT_EQ(zip.member_names(),
              (std::vector<std::string>{"project.json", "manifest.json", "library/index.json"}));
    EXPECT_EQ(zip.read_member("manifest.json"), "{\"m\": 1}");
    EXPECT_EQ(zip.read_member("library/index.json"), big);
    // A member larger than the given cap is an error, not a shortened result: 200000 bytes against
    // 1000.
    EXPECT_THROW(zip.read_member("library/index.json", 1000), StorageError);
    EXPECT_THROW(zip.read_member("absent.json"), StorageError);

    // Rewriting replaces the whole archive; a failed write leaves the earlier one.
    write_zip_archive(path, {{"project.json", "[]"}});
    EXPECT_EQ(ZipReader(path).read_member("project.json"), "[]");
    // The archive writer does not create missing parent folders, unlike write_oblib, which makes
    // the user folder when needed.
    EXPECT_THROW(write_zip_archive(temp.path().toStdString() + "/missing/dir/x.lorv", {}),
                 StorageError);

    put(temp.path().toStdString() + "/broken.morv", "not a zip at all");
    // Opening already checks the file, so both a file that is not an archive and a missing one
    // fail in the constructor, before any member is read.
    EXPECT_THROW(ZipReader(temp.path().toStdString() + "/broken.morv"), StorageError);
    EXPECT_THROW(ZipReader(temp.path().toStdString() + "/none.morv"), StorageError);
}

TEST(LibraryIndex, ReadingDropsBadEntriesAndWritingKeepsTheLayout) {
    // In a raw string the double backslash reaches the JSON parser unchanged and stands for one
    // backslash in the path. Version 9 is there to show that the reader does not insist on the
    // version it writes.
    const Json index = py::json_loads(R"({
      "format": " orvs-lorv-library ", "version": 9,
      "entries": [
        {"name": " A ", "kind": " BLOCK ", "path": "\\library/blocks/A.oblib", "sha256": " ABC ", "use_count": "3"},
        {"name": "M", "kind": "module", "path": "library/modules/M.morv", "sha256": "d", "use_count": -4},
        {"name": "F", "kind": "module", "path": "p", "sha256": "e", "use_count": 2.7},
        {"name": "X", "kind": "module", "path": "p", "sha256": "e", "use_count": "lots"},
        {"name": " ", "kind": "block", "path": "p", "sha256": "e"},
        {"name": "K", "kind": "theme", "path": "p", "sha256": "e"},
        {"name": "P", "kind": "block", "path": "//", "sha256": "e"},
        {"name": "S", "kind": "block", "path": "p", "sha256": "  "},
        "not an object"
      ]})");
    const auto entries = library_index_from_json(index);
    // A fatal check is needed here because the optional is dereferenced below.
    ASSERT_TRUE(entries.has_value());
    // Text is trimmed, kind and hash are lowered, and leading separators are cut from the path.
    // The count "3" becomes 3, -4 is raised to 0, 2.7 is cut to 2 and "lots" counts as 0, so a bad
    // count does not cost the entry. A blank name, path or hash, an unknown kind or a non-object
    // does drop it.
    const std::vector<LibraryIndexEntry> expected{
        {"A", "block", "library/blocks/A.oblib", "abc", 3},
        {"M", "module", "library/modules/M.morv", "d", 0},
        {"F", "module", "p", "e", 2},
        {"X", "module", "p", "e", 0},
    };
    EXPECT_EQ(*entries, expected);
    // No value means that this is not a library index at all, which callers can tell apart from an
    // index with no entries.
    EXPECT_FALSE(library_index_from_json(Json{{"format", "other"}}).has_value());
    EXPECT_FALSE(library_index_from_json(Json::array()).has_value());

    EXPECT_EQ(
        json_file_text(library_index_to_json({{"A", "block", "library/blocks/A.oblib", "abc", 3}})),
        "{\n  \"format\": \"orvs-lorv-library\",\n  \"version\": 2,\n  \"entries\": [\n    {\n"
        "      \"name\": \"A\",\n      \"kind\": \"block\",\n      \"path\": "
        "\"library/blocks/A.oblib\",\n"
        "      \"sha256\": \"abc\",\n      \"use_count\": 3\n    }\n  ]\n}");
    // An empty list stays on one line as [], and the text ends without a line break.
    EXPECT_EQ(json_file_text(library_index_to_json({})),
              "{\n  \"format\": \"orvs-lorv-library\",\n  \"version\": 2,\n  \"entries\": []\n}");
    // The manifest version depends on the content: 1 for a project without a library, 2 together
    // with the "library" member when there is one.
    EXPECT_EQ(lorv_manifest_json(false).dump(), R"({"format":"orvs-lorv","version":1})");
    EXPECT_EQ(lorv_manifest_json(true).dump(),
              R"({"format":"orvs-lorv","version":2,"library":true})");
}

}  // namespace
