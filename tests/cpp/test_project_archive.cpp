// Project files: the .lorv archive and plain JSON through the repository, the state-file copy,
// broken inputs, atomic replacement, and the load and save workers.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <tuple>

#include "archive_test_support.hpp"
#include "io/project_workers.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "storage/library_bundle.hpp"
#include "storage/module_save.hpp"
#include "storage/project_repository.hpp"

using namespace orvs;
using namespace orvs::testing_support;

namespace {

// Reduces a load to one text so that tests can compare outcomes: "loaded", the message of a
// ProjectFileError, or another exception's message behind a marker. Handlers are tried in order,
// so the specific one stands before std::exception. BrokenProjectFileTest searches for the marker,
// so its wording must match there.
std::string load_error(const std::string& path) {
    try {
        JsonProjectRepository().load(path);
    } catch (const ProjectFileError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("unexpected error type: ") + error.what();
    }
    return "loaded";
}

// Every call builds an equal project, so tests compare a loaded project with a fresh call instead
// of keeping the original. The Cyrillic name and code make each such round trip cover non-ASCII
// text too.
Project sample_project() {
    Project project;
    project.name = "Станция";
    Node node = make_node("n1", "");
    node.code = "ctx.log('привет')";
    node.params["port"] = "502";
    project.nodes = {node};
    project.meta["sheet_names"] = Json::array({"List_1"});
    return project;
}

std::string random_text(std::size_t size) {
    std::string text(size, ' ');
    auto* random = QRandomGenerator::global();
    for (char& c : text) c = static_cast<char>('a' + random->bounded(26));
    return text;
}

}  // namespace

// Adds nothing to ArchiveTest but a suite name of its own and a base for BrokenProjectFileTest.
class ProjectArchiveTest : public ArchiveTest {};

// Plays one project through two workstations: saved with the first library active, opened and
// synchronised with the second, then opened and saved there once more. The steps depend on each
// other, because every store lookup goes to the library in use at that moment.
TEST_F(ProjectArchiveTest,
       CustomEntriesAndModulesTravelIntoAnEmptyLibraryAndReopenWithoutConflict) {
    add_custom("Mixer", "ctx.out = 1");
    // The module holds a Mixer of its own, so that block is needed both by the project and by a
    // module inside it.
    save_module("Pump", module_project({make_node("inner_mixer", "Mixer", "custom")}), store);
    Project project = sample_project();
    project.nodes.push_back(make_node("m1", "Mixer", "custom"));
    project.nodes.push_back(make_node("m2", "Mixer", "custom"));
    project.nodes.push_back(module_instance("p1", "Pump"));
    const std::string path = work("plant.lorv");
    JsonProjectRepository().save(project, path, store);

    // The order of the members is checked too: the project first, then the manifest, the index,
    // the blocks and the modules.
    EXPECT_EQ(member_names(path), (std::vector<std::string>{
                                      "project.json", "manifest.json", "library/index.json",
                                      "library/blocks/Mixer.oblib", "library/modules/Pump.morv"}));
    EXPECT_EQ(member(path, "manifest.json"),
              "{\n  \"format\": \"orvs-lorv\",\n  \"version\": 2,\n  \"library\": true\n}");
    // Both files are read before the switch below; after it the store no longer finds Pump.
    const std::string sent_mixer = slurp(first->user_dir() + "/Mixer.oblib");
    const std::string sent_pump = slurp(*store.find_morv_path("Pump"));

    // The second workstation has an empty library.
    second->use();
    ASSERT_FALSE(store.find_morv_path("Pump").has_value());
    const Project loaded = JsonProjectRepository().load(path);
    const std::optional<ProjectLibraryBundle> bundle = pending_library_bundle(loaded);
    ASSERT_TRUE(bundle.has_value());
    ASSERT_EQ(bundle->entries.size(), 2u);
    // Three uses of Mixer: the nodes m1 and m2 of the project, and inner_mixer inside the Pump
    // module.
    EXPECT_EQ(bundle->entries[0].use_count, 3);
    // The summary lists a status even when its count is zero, so the expected map needs all three
    // keys.
    EXPECT_EQ(summarize_bundle_vs_local(*bundle, store),
              (std::map<LocalCompareStatus, int>{{LocalCompareStatus::MISSING, 2},
                                                 {LocalCompareStatus::IDENTICAL, 0},
                                                 {LocalCompareStatus::DIFFERENT, 0}}));

    // With an empty set of choices, entries missing from the local library are imported and
    // nothing else has to be decided.
    const LibrarySyncApplyResult result = apply_library_bundle_sync(path, *bundle, {}, store);
    EXPECT_EQ(result.imported, (std::vector<std::string>{"Mixer", "Pump"}));
    EXPECT_TRUE(result.errors.empty());
    reload_custom_library_templates();
    // The hash in the index is taken over the file's bytes, so the imported copy must hash to the
    // same value and equal what the sender had.
    EXPECT_EQ(sha256_hex(slurp(second->user_dir() + "/Mixer.oblib")), bundle->entries[0].sha256);
    EXPECT_EQ(slurp(second->user_dir() + "/Mixer.oblib"), sent_mixer);
    EXPECT_EQ(slurp(*store.find_morv_path("Pump")), sent_pump);

    // Until it is cleared, the loaded project carries the bundle in its meta. Only the cleared one
    // can equal the project that was saved.
    const Project opened = clear_pending_library_sync(loaded);
    const LibraryOpenReport report = build_library_open_report(opened, *bundle, result, store);
    EXPECT_FALSE(has_problems(report));
    EXPECT_EQ(format_library_open_report(report),
              (std::pair<std::string, std::string>{"Библиотека проекта",
                                                   "Импортировано: блоков 1, модулей 1."}));
    EXPECT_EQ(opened, strip_transient_library_meta(project));

    // Reopening on the second workstation: everything matches, nothing to report.
    const Project again = JsonProjectRepository().load(path);
    // Dereferenced without a check: the same file already gave a bundle above, and importing its
    // entries did not change it.
    const ProjectLibraryBundle second_bundle = *pending_library_bundle(again);
    EXPECT_TRUE(conflict_entries(second_bundle, store).empty());
    const LibrarySyncApplyResult second_result =
        apply_library_bundle_sync(path, second_bundle, {}, store);
    // The same bundle applied again finds both files already equal, so the names move from
    // imported to unchanged, and that alone is not worth a message to the user.
    EXPECT_EQ(second_result.unchanged, (std::vector<std::string>{"Mixer", "Pump"}));
    EXPECT_FALSE(
        should_notify(build_library_open_report(again, second_bundle, second_result, store)));

    // Saved again there, the archive embeds the same files.
    const std::string resaved = work("plant_copy.lorv");
    // This save takes the library files from the second workstation. An index equal byte for byte
    // means the same hashes, use counts and order as in the first archive.
    JsonProjectRepository().save(again, resaved, store);
    EXPECT_EQ(member(resaved, "library/index.json"), member(path, "library/index.json"));
}

// No custom block or module is used here, so the manifest has version 1 and no "library" key,
// unlike the version 2 of an archive that embeds a library.
TEST_F(ProjectArchiveTest, ProjectWithoutLibraryUsesTheOlderManifestAndLeavesNoPendingKey) {
    Project project = sample_project();
    // Plants the key that a load leaves in meta until the synchronisation is done. A save must
    // drop it, or the next load would find a pending library that the archive does not hold.
    project.meta[PENDING_LIBRARY_SYNC_META_KEY] = Json::parse(R"({"format": "orvs-lorv-library"})");
    const std::string path = work("plain.lorv");
    JsonProjectRepository().save(project, path, store);
    EXPECT_EQ(member_names(path),
              (std::vector<std::string>{"project.json", "manifest.json", "library/index.json"}));
    EXPECT_EQ(member(path, "manifest.json"),
              "{\n  \"format\": \"orvs-lorv\",\n  \"version\": 1\n}");
    // The index is written even when it has no entries, and its version 2 is independent of the
    // manifest's version 1. It is compared as a value, so its layout is not fixed here, while the
    // manifest and project.json are compared as text.
    EXPECT_EQ(py::json_loads(member(path, "library/index.json")),
              Json::parse(R"({"format": "orvs-lorv-library", "version": 2, "entries": []})"));
    EXPECT_EQ(member(path, "project.json"),
              project_to_json_text(strip_transient_library_meta(project)));
    const Project loaded = JsonProjectRepository().load(path);
    EXPECT_FALSE(loaded.meta.contains(PENDING_LIBRARY_SYNC_META_KEY));
    EXPECT_EQ(loaded, strip_transient_library_meta(project));
}

TEST_F(ProjectArchiveTest, TheStateFileTravelsInsideTheArchiveAndIsRestoredBesideIt) {
    // The upper-case extension must still be treated as an archive, and the state file takes its
    // name from the part before it: Plant gives Plant_runtime_db.json.
    const std::string path = work("Plant.LORV");
    const std::string db = work("Plant_runtime_db.json");
    const std::string state = R"({"_default": {"1": {"key": "n1:in_1", "value": 5}}})";
    JsonProjectRepository().save(sample_project(), path, store);
    // No state file lies beside the project yet, so the first save has none to embed, and member()
    // answers with an empty text.
    EXPECT_EQ(member(path, "orvs_runtime_db.json"), "");

    put(db, state);
    JsonProjectRepository().save(sample_project(), path, store);
    // The state copy stands third, the place library/index.json has in an archive without one.
    EXPECT_EQ(member_names(path)[2], "orvs_runtime_db.json");
    EXPECT_EQ(member(path, "orvs_runtime_db.json"), state);

    // With the local file gone, the load has nothing to weigh the archived copy against. It writes
    // the copy without a warning and leaves no backup, as the folder listing below shows.
    QFile::remove(QString::fromStdString(db));
    std::vector<std::string> warnings;
    JsonProjectRepository().load(path, &warnings);
    EXPECT_EQ(slurp(db), state);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(files_in(work("")),
              (std::vector<std::string>{"Plant.LORV", "Plant_runtime_db.json"}));

    // A run after the save changed the stored inputs: opening keeps them, with one line.
    const std::string after_run = R"({"_default": {"1": {"key": "n1:in_1", "value": 7}}})";
    put(db, after_run);
    // The time is set by hand, because the save and this write happen within moments of each other
    // and the clock alone would not make the file clearly later than the archived copy.
    set_modified(db, QDateTime::currentDateTime().addSecs(1));
    warnings.clear();
    JsonProjectRepository().load(path, &warnings, Language::EN);
    EXPECT_EQ(slurp(db), after_run);
    EXPECT_EQ(warnings, std::vector<std::string>{"The state file beside the project is newer "
                                                 "than the copy saved in the archive; the newer "
                                                 "file is kept."});
    // A file older than the saved copy is put back, the older one kept as a backup.
    set_modified(db, QDateTime::currentDateTime().addSecs(-3600));
    warnings.clear();
    JsonProjectRepository().load(path, &warnings);
    EXPECT_EQ(slurp(db), state);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Файл состояния рядом с проектом отличался", 0), 0u);
    // The archive, the restored state file and the backup of the replaced one.
    EXPECT_EQ(files_in(work("")).size(), 3u);
}

// Each row sets up one local situation beside an archive and checks three things: the project
// opens regardless, at most one warning is given, and the local file ends as that warning says.
// The file named outside stands for something a link could lead to and must keep its content
// throughout.
TEST_F(ProjectArchiveTest, RestoringTheStateFileNeitherFollowsLinksNorLosesTheLocalFile) {
    const std::string saved = R"({"_default": {"1": {"key": "n1:in_1", "value": 5}}})";
    const std::string newer = R"({"_default": {"1": {"key": "n1:in_1", "value": 9}}})";
    const std::string outside = work("outside.json");
    const std::string refused = "Файл состояния не восстановлен рядом с проектом: ";
    // Newer: other content, changed before the archive was saved; Changed: other content,
    // changed after (a run since the last save).
    enum class Local { None, Same, Newer, Changed, Link, Folder };
    struct Row {
        const char* label;
        Local local;
        std::string archived;
        std::string warning;  // beginning of the one warning; empty for none
    };
    // The archived copy must be a JSON object to be restored: a shell script is no JSON at all,
    // and "[1, 2]" is valid JSON of the wrong kind. Links and folders in the state file's place
    // are refused whatever the copy holds. Absent and same need no warning, since no local content
    // is lost.
    const std::vector<Row> rows{
        {"absent", Local::None, saved, ""},
        {"same", Local::Same, saved, ""},
        {"newer", Local::Newer, saved,
         "Файл состояния рядом с проектом отличался от копии в "
         "архиве; прежний сохранён как «Plant_runtime_db.json."},
        {"changed", Local::Changed, saved,
         "Файл состояния рядом с проектом новее копии в архиве; оставлен более новый файл."},
        {"link", Local::Link, saved, refused},
        {"folder", Local::Folder, saved, refused},
        {"not_json", Local::Newer, "#!/bin/sh\nrm -rf ~\n", refused + "копия в архиве"},
        {"not_a_table", Local::Newer, "[1, 2]", refused + "копия в архиве"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A folder per row, named after its label, keeps one row's files out of the next row's
        // listings.
        const std::string dir = work(row.label);
        const std::string path = dir + "/Plant.lorv";
        const std::string db = dir + "/Plant_runtime_db.json";
        // An earlier backup is present from the start. A replacement must leave one backup in all,
        // the new one, while a row that replaces nothing must leave this one alone.
        const std::string stale_backup = db + ".20200101-000000.bak";
        QDir().mkpath(QString::fromStdString(dir));
        put(stale_backup, "{}");
        put(outside, "{}");
        // The archive is put together by hand so that its state member can hold any text,
        // including what is not a table.
        write_raw_zip(path, {{"project.json", json_file_text(sample_project().to_dict())},
                             {"orvs_runtime_db.json", row.archived}});
        if (row.local == Local::Same) put(db, saved);
        // The not_json and not_a_table rows use Newer as well. There the local file is an hour
        // older than the archive, so a good copy would replace it, and the content of the copy is
        // the one reason left to refuse.
        if (row.local == Local::Newer || row.local == Local::Changed) {
            put(db, newer);
            // The raw archive's ZIP time is now, to two seconds.
            set_modified(
                db, QDateTime::currentDateTime().addSecs(row.local == Local::Newer ? -3600 : 60));
        }
        if (row.local == Local::Link) {
            ASSERT_TRUE(QFile::link(QString::fromStdString(outside), QString::fromStdString(db)));
        }
        if (row.local == Local::Folder) QDir().mkpath(QString::fromStdString(db));

        std::vector<std::string> warnings;
        // Trouble with the state file is reported through warnings and does not reach the project
        // or stop the load.
        EXPECT_EQ(JsonProjectRepository().load(path, &warnings), sample_project());
        // A restore that wrote through the link would have changed this file.
        EXPECT_EQ(slurp(outside), "{}");
        // The absent and same rows: both end with the saved content, one written and one already
        // there, and the old backup is untouched because nothing was replaced. The rest of the
        // loop reads warnings[0], which these rows do not have.
        if (row.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            EXPECT_EQ(slurp(db), saved);
            EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(stale_backup)));
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(row.warning, 0), 0u) << warnings[0];
        // Tested by label and not by Local::Newer, because the two rows with a bad copy share that
        // setup and must end with the local file unchanged.
        if (row.label == std::string("newer")) {
            EXPECT_EQ(slurp(db), saved);
            // One backup per project: the newer file under the name the warning gives.
            std::vector<std::string> backups;
            for (const std::string& name : files_in(dir)) {
                if (name.ends_with(".bak")) backups.push_back(name);
            }
            // The backup of 2020 has given way to the new one, so the single name left must be the
            // one the warning quotes, and it must hold the content that was replaced.
            ASSERT_EQ(backups.size(), 1u);
            EXPECT_NE(warnings[0].find("«" + backups[0] + "»"), std::string::npos);
            EXPECT_EQ(slurp(dir + "/" + backups[0]), newer);
        } else if (row.local == Local::Link) {
            // The link itself must still be there, neither replaced by a file nor removed.
            EXPECT_TRUE(QFileInfo(QString::fromStdString(db)).isSymLink());
        } else if (row.local == Local::Newer || row.local == Local::Changed) {
            EXPECT_EQ(slurp(db), newer);
            // The full listing shows that a refused or skipped restore adds neither a new backup
            // nor a temporary file and leaves the old backup in place.
            EXPECT_TRUE(files_in(dir) ==
                        (std::vector<std::string>{"Plant.lorv", "Plant_runtime_db.json",
                                                  "Plant_runtime_db.json.20200101-000000.bak"}));
        }
    }

    // Saving over a link is refused the same way; the file it points to stays.
    const std::string linked = work("linked.lorv");
    ASSERT_TRUE(QFile::link(QString::fromStdString(outside), QString::fromStdString(linked)));
    EXPECT_THROW(JsonProjectRepository().save(sample_project(), linked, store), ProjectFileError);
    EXPECT_EQ(slurp(outside), "{}");
}

// Failure to write the state file costs a warning and not the project. The file is embedded by a
// save and then removed, so that the load has to write it again.
TEST_F(ProjectArchiveTest, AProjectBesideAStateFileThatCannotBeWrittenStillOpens) {
    const std::string path = work("plant.lorv");
    put(work("plant_runtime_db.json"), R"({"_default": {}})");
    JsonProjectRepository().save(sample_project(), path, store);
    QFile::remove(QString::fromStdString(work("plant_runtime_db.json")));
    std::vector<std::string> warnings;
    Project loaded;
    {
        // The state text is 16 bytes long, so a limit of 4 cuts it in the middle. The limit ends
        // with the block, before the checks, and loaded is declared outside so that it outlives
        // it.
        FileSizeLimit no_writes(4);  // a short write, which the buffered device hides
        loaded = JsonProjectRepository().load(path, &warnings);
    }
    EXPECT_EQ(loaded, sample_project());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Файл состояния не восстановлен рядом с проектом: ", 0), 0u);
}

// A state file lies in the same folder, yet the plain JSON written must be the project's text and
// nothing more: only the archive form carries a state copy.
TEST_F(ProjectArchiveTest, PlainJsonFilesAreWrittenAndReadAsProjectJson) {
    put(work("orvs_runtime_db.json"), "{}");
    const std::string path = work("plant.json");
    JsonProjectRepository().save(sample_project(), path, store);
    EXPECT_EQ(slurp(path), project_to_json_text(sample_project()));
    EXPECT_EQ(JsonProjectRepository().load(path), sample_project());
}

// Each writer runs twice on the same path: freely, to create a good file, and then under a file
// size limit that stops it partway. The old bytes and the folder's listing must both come through,
// which holds only if the new content replaces the file after it has been written in full.
TEST_F(ProjectArchiveTest, AFailedWriteLeavesThePreviousFileIntact) {
    Project big = sample_project();
    // Large and hard to compress, so that the two archive formats exceed the limit below just as
    // the plain JSON does.
    big.nodes[0].code = random_text(300000);
    // Each writer returns the path it wrote, which for the module is chosen by save_module.
    const std::vector<std::pair<std::string, std::function<std::string()>>> writers{
        {"lorv",
         [&] {
             JsonProjectRepository().save(big, work("keep.lorv"), store);
             return work("keep.lorv");
         }},
        {"json",
         [&] {
             JsonProjectRepository().save(big, work("keep.json"), store);
             return work("keep.json");
         }},
        {"morv", [&] { return save_module("Keep", module_project({big.nodes[0]}), store); }},
    };
    for (const auto& [label, write] : writers) {
        const std::string path = write();
        const std::string before = slurp(path);
        const std::vector<std::string> folder =
            files_in(QFileInfo(QString::fromStdString(path)).absolutePath().toStdString());
        bool failed = false;
        {
            // 64 KiB is well below the roughly 176 KB that the random code needs even when
            // compressed.
            FileSizeLimit small(64 * 1024);
            try {
                write();
            } catch (const std::exception&) {
                failed = true;
            }
        }
        EXPECT_TRUE(failed) << label;
        EXPECT_EQ(slurp(path), before) << label;
        EXPECT_EQ(files_in(QFileInfo(QString::fromStdString(path)).absolutePath().toStdString()),
                  folder)
            << label << ": no temporary file may stay behind";
    }
}

// Runs every fault through every writer and expects a refusal that says what is wrong and where,
// with the earlier good file unchanged. A file written in spite of such a fault could not be
// opened again.
TEST_F(ProjectArchiveTest, WritersRefuseWhatReadersWouldRefuseAndKeepTheOldFile) {
    Json deep = Json::object();
    // The loop wraps the empty object 200 times, which makes 201 nested objects, one more than the
    // depth of 200 that the message names.
    for (int level = 1; level < 201; ++level) deep = Json{{"a", std::move(deep)}};
    struct Fault {
        const char* label;
        std::function<void(Node&)> apply;
        std::vector<std::string> named;  // in the message besides the writer's own target
    };
    // The code of the first fault is one character over the cap by itself, so the member is too
    // large whatever surrounds it. Minus infinity stands inside a list, which shows that values
    // below the top level of params are checked as well.
    const std::vector<Fault> faults{
        {"over the member cap",
         [](Node& n) { n.code.assign(limits::MEMBER_MAX_BYTES + 1, 'a'); },
         {"байт"}},
        {"NaN", [](Node& n) { n.params["gain"] = std::nan(""); }, {"«params»", "NaN"}},
        {"Infinity",
         [](Node& n) {
             n.params["limits"] = Json::array({1.0, -HUGE_VAL});
         },
         {"«params»", "Infinity"}},
        {"nested deeper than 200", [&](Node& n) { n.params["tree"] = deep; }, {"«params»", "200"}},
        {"coordinate", [](Node& n) { n.x = HUGE_VAL; }, {"«x»"}},
    };
    struct Writer {
        const char* label;
        std::string path;
        std::function<void(const Node&)> write;
        std::string target;   // the file or member the size message names
        std::string subject;  // what the other messages name
    };
    // The returned function outlives this call, so it takes name by value, and this gives it
    // work() and store. Each call starts from a fresh sample project and swaps in the node under
    // test.
    const auto save_to = [&](const std::string& name) {
        return [this, name](const Node& n) {
            Project p = sample_project();
            p.nodes = {n};
            JsonProjectRepository().save(p, work(name), store);
        };
    };
    // The target depends on the format. Inside an archive the size limit applies to the member, so
    // the message names project.json; for plain JSON and library blocks it names the file itself.
    // The block's name "Keep block" becomes Keep_block in its file name.
    const std::vector<Writer> writers{
        {"lorv", work("keep.lorv"), save_to("keep.lorv"), "project.json", "блок «Насос» (n1)"},
        {"json", work("keep.json"), save_to("keep.json"), "keep.json", "блок «Насос» (n1)"},
        {"morv", first->user_dir() + "/Keep.morv",
         [&](const Node& n) { save_module("Keep", module_project({n}), store); }, "project.json",
         "блок «Насос» (n1)"},
        {"oblib", first->user_dir() + "/Keep_block.oblib",
         [&](const Node& n) {
             // A block's library file is made from a template, so just the code and the params of
             // the node reach it, and the errors name the library entry instead of a node.
             Json templ = custom_template(n.code);
             templ["params"] = n.params;
             write_oblib(BlockLibKind::Custom, "Keep block", templ);
         },
         "Keep_block.oblib", "запись библиотеки «Keep block»"},
    };
    Node good = make_node("n1", "");
    // The title has to match the subjects in the table above, where messages name the node by
    // title and id.
    good.title = "Насос";
    for (const Writer& writer : writers) {
        // Writes a good file first, so that the refusals below have something to preserve. The
        // non-empty check keeps the later comparison from passing on two empty texts.
        writer.write(good);
        const std::string before = slurp(writer.path);
        ASSERT_FALSE(before.empty()) << writer.label;
        for (const Fault& fault : faults) {
            Node bad = good;
            fault.apply(bad);
            // The oblib template carries params and code only.
            if (std::string(writer.label) == "oblib" && bad.x != good.x) continue;
            // Stays in place if the writer does not throw. It holds none of the expected parts, so
            // a bad node that gets written fails the checks below.
            std::string message = "written";
            try {
                writer.write(bad);
            } catch (const std::exception& error) {
                message = error.what();
            }
            std::vector<std::string> named = fault.named;
            // A size error names the file or member that is too large, the other faults the node
            // or library entry that holds the bad value.
            named.push_back(std::string(fault.label) == "over the member cap" ? writer.target
                                                                              : writer.subject);
            for (const std::string& part : named) {
                EXPECT_NE(message.find(part), std::string::npos)
                    << writer.label << ", " << fault.label << ": " << message.substr(0, 200);
            }
            EXPECT_EQ(slurp(writer.path), before) << writer.label << ", " << fault.label;
        }
    }
}

namespace {

// Opens the archive in a child process: "loaded", with the first warning after " | " when there
// is one, or the error's text.
OpenCost open_in_child(const std::string& path) {
    // A child process gives each archive its own figures: the peak memory of an earlier case
    // cannot show up in a later one.
    return cost_in_child([&path] {
        std::vector<std::string> warnings;
        JsonProjectRepository().load(path, &warnings, Language::EN);
        return warnings.empty() ? std::string("loaded") : "loaded | " + warnings.front();
    });
}

// A project.json of `count` copies of `item` inside `open` ... `close`.
std::string repeated(const std::string& open, const std::function<std::string(std::size_t)>& item,
                     std::size_t count, const std::string& close) {
    std::string text = open;
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes before every item but the first, as JSON allows none at the end. A count
        // of zero gives the opening and closing parts alone.
        if (i) text += ',';
        text += item(i);
    }
    return text + close;
}

}  // namespace

// Text of tiny records compresses very well and costs far more memory once parsed than its size
// suggests. The test measures that a small archive of this kind is refused, or opened, within
// fixed bounds of memory and processor time.
TEST_F(ProjectArchiveTest, SmallArchivesOfCountlessRecordsAreRefusedOrOpenedCheaply) {
    // One MiB under the cap on a member's size, so that this cap does not refuse the text and the
    // limits on the number of records have to.
    const std::size_t near_cap = limits::MEMBER_MAX_BYTES - 1024 * 1024;
    // Ten characters, and eleven with the comma, which is why near_cap is divided by 11. All nodes
    // share one id, as the limit is on how many there are.
    const auto node = [](std::size_t) { return std::string(R"({"id":"n"})"); };
    // Each link is 52 characters, up to 7 digits and a comma, hence the division by 60. For more
    // than a million links the numbers reach 7 digits.
    const auto link = [](std::size_t i) {
        return R"({"id":"l)" + std::to_string(i) +
               R"(","source_node_id":"a","target_node_id":"b"})";
    };
    // The numbers keep the keys distinct. Equal keys would fall together into one entry, and the
    // limit on meta keys would not be reached.
    const auto key = [](std::size_t i) { return "\"" + std::to_string(i) + "\":{}"; };
    const auto empty = [](std::size_t) { return std::string("{}"); };
    using Text = std::function<std::string()>;
    // The outcome is searched for as a part of what the child reports, in English because
    // open_in_child asks for it. The peak is in megabytes, and a case overrides the defaults where
    // it has a bound of its own.
    struct Case {
        const char* label;
        Text project_json;
        std::string outcome;
        double peak_mb = 500;
        // Seconds of CPU, not minutes: a shared machine inflates the figure, so leave room.
        double cpu_seconds = 5;
        Text index_json;  // library/index.json, none when not given
    };
    // Each text is made when its case runs: the child process starts with what this one holds.
    const std::vector<Case> cases{
        {"tiny nodes", [&] { return repeated(R"({"nodes":[)", node, near_cap / 11, "]}"); },
         "more than 50000 nodes"},
        {"empty meta objects", [&] { return repeated(R"({"meta":{)", key, near_cap / 14, "}}"); },
         "more than 50000 meta keys"},
        {"tiny links", [&] { return repeated(R"({"links":[)", link, near_cap / 60, "]}"); },
         "more than 50000 links"},
        {"annotations",
         [&] {
             return repeated(R"({"meta":{"canvas_annotations_v1":[)", node, near_cap / 11, "]}}");
         },
         "more than 50000 canvas annotations"},
        {"meta of empty objects",
         [&] { return repeated(R"({"meta":{"a":[)", empty, near_cap / 3, "]}}"); },
         "project.json: project: more than 1000000 JSON names and values in meta", 300},
        // The whole document's limit bounds any other field: a few hundred MB at the most.
        {"params of empty objects",
         [&] {
             return repeated(R"({"nodes":[{"id":"a","params":{"p":[)", empty, near_cap / 12,
                             "]}}]}");
         },
         "project.json: project: more than 4000000 JSON names and values", 400, 8},
        {"index of empty objects", [] { return std::string("{}"); },
         "loaded | library/index.json: more than 256000 JSON names and values; the embedded "
         "library is not applied",
         300, 5,
         [&] {
             return repeated(R"({"format":"orvs-lorv-library","entries":[)", empty, near_cap / 48,
                             "]}");
         }},
        {"every record at its cap",
         [&] {
             return R"({"nodes":)" + repeated("[", node, limits::MAX_NODES, "]") + R"(,"links":)" +
                    repeated("[", link, limits::MAX_LINKS, "]") + R"(,"meta":)" +
                    repeated("{", key, limits::MAX_META_KEYS, "}") + "}";
         },
         "loaded"},
    };
    for (const Case& c : cases) {
        const std::string path = work("many.lorv");
        {
            // The inner block frees these texts before the child is started. They can be some 60
            // MB each, and the child's peak would include them.
            std::vector<std::pair<std::string, std::string>> members{
                {"project.json", c.project_json()}};
            // An empty std::function converts to false, so the cases without an index get an
            // archive without that member.
            if (c.index_json) members.emplace_back("library/index.json", c.index_json());
            write_raw_zip(path, members);
        }
        const OpenCost cost = open_in_child(path);
        EXPECT_NE(cost.outcome.find(c.outcome), std::string::npos)
            << c.label << ": " << cost.outcome;
        EXPECT_LT(cost.cpu_seconds, c.cpu_seconds)
            << c.label << " (wall " << cost.wall_seconds << " s)";
        EXPECT_LT(cost.peak_mb, c.peak_mb) << c.label;
        // Prints the figures of every case, passing ones included. Qt's file size is a qint64,
        // which the cast brings to the type that %lld takes.
        std::printf("%s: archive %lld bytes, cpu %.2f s, wall %.2f s, peak %.0f MB\n", c.label,
                    static_cast<long long>(QFileInfo(QString::fromStdString(path)).size()),
                    cost.cpu_seconds, cost.wall_seconds, cost.peak_mb);
    }
}

// A path with a line break, a line of code and an empty text are no project paths. Loading and
// saving must refuse them with the same message, and the empty work folder at the end shows that
// the attempt left nothing there.
TEST_F(ProjectArchiveTest, InvalidPathsFailBeforeAnythingIsTouched) {
    for (const std::string& path :
         {std::string("a\nb.lorv"), std::string("import os"), std::string("")}) {
        EXPECT_EQ(load_error(path), INVALID_PROJECT_PATH_MESSAGE);
        try {
            JsonProjectRepository().save(sample_project(), path, store);
            ADD_FAILURE() << path;
        } catch (const ProjectFileError& error) {
            EXPECT_STREQ(error.what(), INVALID_PROJECT_PATH_MESSAGE);
        }
    }
    EXPECT_TRUE(files_in(work("")).empty());
}

// One broken file per row: what it holds and how its error begins (or contains).
struct BrokenFile {
    // Becomes the test's name, so it must be unique and made of letters, digits and underscores,
    // as GoogleTest requires.
    std::string label;
    // The extension selects the reader: the same ZIP bytes that a .lorv would accept are broken
    // JSON under a .json name.
    std::string file_name;
    // Creates the file at the given path when the test runs. The row for a missing file has a
    // maker that does nothing.
    std::function<void(const std::string& path)> make;
    std::string expect;  // a part of the error text
};

// Each row runs as a separate test with its own fixture, so rows may reuse names such as a.lorv.
class BrokenProjectFileTest : public ProjectArchiveTest,
                              public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenProjectFileTest, GivesAClearErrorAndNoProject) {
    const BrokenFile& row = GetParam();
    const std::string path = work(row.file_name);
    row.make(path);
    const std::string error = load_error(path);
    EXPECT_NE(error, "loaded");
    EXPECT_NE(error.find(row.expect), std::string::npos) << error;
    // load_error puts its marker in front of the original message, so the search for row.expect
    // could succeed on a foreign exception type as well. This line insists on ProjectFileError.
    EXPECT_EQ(error.find("unexpected error type"), std::string::npos) << error;
}

namespace {

// Valid by itself, so a row that uses it fails for what is done around it: the member's path, an
// extra member or the cut.
const std::string VALID_PROJECT = R"({"name": "x", "nodes": [{"id": "a"}]})";

// The members are captured by value, because the archive is written when the test runs, long after
// the row was built.
std::function<void(const std::string&)> zip_of(
    std::vector<std::pair<std::string, std::string>> members) {
    return [members](const std::string& path) { write_raw_zip(path, members); };
}

// Writes the bytes as they are. A std::string carries its length, so a zero byte is kept: the
// garbage rows give a length of 11, which is ten bytes and the literal's closing zero.
std::function<void(const std::string&)> bytes_of(std::string bytes) {
    return [bytes](const std::string& path) { put(path, bytes); };
}

// A ZIP is read from the directory at its end. Cutting off the second half removes that end
// record, though the file still begins with a proper member header.
std::function<void(const std::string&)> truncated_archive() {
    return [](const std::string& path) {
        write_raw_zip(path, {{"project.json", VALID_PROJECT + std::string(5000, ' ')},
                             {"manifest.json", "{}"}});
        const std::string whole = slurp(path);
        put(path, whole.substr(0, whole.size() / 2));
    };
}

}  // namespace

// The rows fall into groups: files that are no ZIP, archives with a missing, unknown, nested or
// badly named member, members that are too large or hold bad project text, and the same kinds of
// damage in plain JSON. Errors in project text begin with the member or file they came from.
INSTANTIATE_TEST_SUITE_P(
    Rows, BrokenProjectFileTest,
    ::testing::Values(
        BrokenFile{"lorv_empty", "a.lorv", bytes_of(""), "ZIP"},
        BrokenFile{"lorv_truncated", "a.lorv", truncated_archive(), "ZIP"},
        BrokenFile{"lorv_garbage", "a.lorv", bytes_of(std::string("\x01\x02garbage\xff", 11)),
                   "ZIP"},
        BrokenFile{"lorv_text", "a.lorv", bytes_of("just some notes\n"), "ZIP"},
        BrokenFile{"lorv_no_project", "a.lorv", zip_of({{"manifest.json", "{}"}}),
                   "В архиве .lorv отсутствует project.json"},
        BrokenFile{"lorv_unknown_root", "a.lorv",
                   zip_of({{"project.json", VALID_PROJECT}, {"notes.txt", "x"}}),
                   "Неизвестный элемент архива .lorv: notes.txt"},
        BrokenFile{"lorv_nested", "a.lorv", zip_of({{"sub/project.json", VALID_PROJECT}}),
                   "Вложения только в корне архива .lorv: sub/project.json"},
        BrokenFile{"lorv_nested_library", "a.lorv",
                   zip_of({{"project.json", VALID_PROJECT}, {"library/blocks/sub/a.oblib", "{}"}}),
                   "Вложения только в корне архива .lorv: library/blocks/sub/a.oblib"},
        BrokenFile{"lorv_rooted", "a.lorv", zip_of({{"/project.json", VALID_PROJECT}}),
                   "Недопустимое имя элемента архива .lorv: /project.json"},
        BrokenFile{
            "lorv_climbing", "a.lorv",
            zip_of({{"project.json", VALID_PROJECT}, {"library/blocks/../../x.oblib", "{}"}}),
            "Недопустимое имя элемента архива .lorv: library/blocks/../../x.oblib"},
        BrokenFile{"lorv_huge_member", "a.lorv",
                   [](const std::string& path) {
                       // 65 MiB is 68,157,440 bytes, just over the limit of 67,108,864 in the
                       // message. The text is valid JSON, so size is the one reason to refuse it.
                       write_raw_zip(
                           path, {{"project.json",
                                   "{\"name\": \"" + std::string(65 * 1024 * 1024, 'a') + "\"}"}});
                   },
                   "элемент архива больше 67108864 байт: project.json"},
        BrokenFile{"lorv_bad_json", "a.lorv", zip_of({{"project.json", "{\"nodes\": ["}}),
                   "project.json: "},
        BrokenFile{"lorv_array", "a.lorv", zip_of({{"project.json", "[]"}}), "project.json: "},
        BrokenFile{"lorv_node_without_id", "a.lorv",
                   zip_of({{"project.json", R"({"nodes": [{"title": "x"}]})"}}), "«id»"},
        BrokenFile{"json_empty", "a.json", bytes_of(""), "a.json: "},
        BrokenFile{"json_truncated", "a.json", bytes_of(VALID_PROJECT.substr(0, 20)), "a.json: "},
        BrokenFile{"json_garbage", "a.json", bytes_of(std::string("\x01\x02garbage\xff", 11)),
                   "a.json: "},
        BrokenFile{"json_not_utf8", "a.json", bytes_of("{\"name\": \"\xff\xfe\"}"), "a.json: "},
        BrokenFile{"json_zip_inside", "a.json", zip_of({{"project.json", VALID_PROJECT}}),
                   "a.json: "},
        BrokenFile{"json_missing", "absent.json", [](const std::string&) {}, "absent.json"}),
    [](const auto& info) { return info.param.label; });

TEST_F(ProjectArchiveTest, AManifestOfAnotherVersionDoesNotStopTheProjectFromLoading) {
    // The manifest is not read: the project member decides.
    const std::string path = work("newer.lorv");
    // The saver writes version 1 or 2, so 99 stands for a format newer than any known here.
    write_raw_zip(path, {{"project.json", VALID_PROJECT},
                         {"manifest.json", R"({"format": "orvs-lorv", "version": 99})"}});
    const Project loaded = JsonProjectRepository().load(path);
    ASSERT_EQ(loaded.nodes.size(), 1u);
    EXPECT_EQ(loaded.name, "x");
}

namespace {

// Makes a member's compressed data start with a block of the reserved type, which no reader can
// inflate.
void damage_member(const std::string& path, const std::string& name) {
    std::string bytes = slurp(path);
    const std::string header = std::string("PK\x03\x04", 4);
    // ZIP stores its numbers with the low byte first: the bytes 2c 01 give 300. Without the cast
    // to an unsigned byte, a char of 80 or above could be negative and spoil the sum.
    auto le16 = [&](std::size_t at) {
        return std::size_t(std::uint8_t(bytes[at])) | std::size_t(std::uint8_t(bytes[at + 1])) << 8;
    };
    // Walks from one local header signature to the next. The same four bytes could occur inside
    // compressed data, and the comparison of the name below passes over such a hit.
    for (std::size_t at = bytes.find(header); at != std::string::npos;
         at = bytes.find(header, at + 1)) {
        // In a local header the name's length is at offset 26, the length of the extra field at
        // 28, and the name begins at 30. For library/index.json, 18 characters with no extra
        // field, the data begins 48 bytes after the signature.
        const std::size_t name_size = le16(at + 26);
        if (bytes.compare(at + 30, name_size, name) != 0) continue;
        // The low three bits of the first byte open a deflate block: 7 sets the last-block bit and
        // block type 3, which deflate reserves. The headers stay as they were, so the archive
        // still lists the member and the failure comes when it is read.
        bytes[at + 30 + name_size + le16(at + 28)] = '\x07';
        put(path, bytes);
        return;
    }
    // No header carried the name. FAIL() returns from the function and so needs one whose return
    // type is void.
    FAIL() << name << " not in " << path;
}

}  // namespace

// The embedded library is an extra to the project. An index that cannot be inflated costs the
// bundle but not the project, and the same goes for a module archive.
TEST_F(ProjectArchiveTest, AnArchiveWhoseLibraryIndexCannotBeReadOpensWithoutABundle) {
    add_custom("Mixer", "ctx.out = 1");
    Project project = sample_project();
    project.nodes.push_back(make_node("m1", "Mixer", "custom"));
    const std::string lorv = work("plant.lorv");
    JsonProjectRepository().save(project, lorv, store);
    // Shows that the archive has a bundle before the damage, so that its absence afterwards comes
    // from the damage.
    ASSERT_TRUE(pending_library_bundle(JsonProjectRepository().load(lorv)).has_value());
    damage_member(lorv, "library/index.json");
    Project loaded;
    ASSERT_NO_THROW(loaded = JsonProjectRepository().load(lorv));
    // Equal to the project as saved, with the Mixer node still in it and no pending key left in
    // meta.
    EXPECT_EQ(loaded, project);
    EXPECT_EQ(pending_library_bundle(loaded), std::nullopt);

    const std::string morv =
        save_module("Pump", module_project({make_node("inner", "Mixer", "custom")}), store);
    ASSERT_TRUE(read_morv_embedded_bundle(morv).has_value());
    damage_member(morv, "library/index.json");
    EXPECT_EQ(read_morv_embedded_bundle(morv), std::nullopt);
}

// Checks both sides of the limit: an index with exactly the allowed number of entries gives a
// bundle, and one entry more gives none. It is not cut down to the limit.
TEST_F(ProjectArchiveTest, AnIndexOfMoreEntriesThanTheCapIsNoBundle) {
    for (const std::size_t count : {limits::MAX_BUNDLE_ENTRIES, limits::MAX_BUNDLE_ENTRIES + 1}) {
        Json entries = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            // Each entry has the full shape, with 64 hex digits for the hash. The archive holds
            // none of the block files named here, and the bundle is still expected: loading reads
            // the index and does not look for the files.
            entries.push_back({{"name", "b" + std::to_string(i)},
                               {"kind", "block"},
                               {"path", "library/blocks/b" + std::to_string(i) + ".oblib"},
                               {"sha256", std::string(64, 'a')},
                               {"use_count", 1}});
        }
        const Json index{
            {"format", "orvs-lorv-library"}, {"version", 2}, {"entries", std::move(entries)}};
        const std::string path = work("index.lorv");
        write_raw_zip(path, {{"project.json", project_to_json_text(sample_project())},
                             {"library/index.json", index.dump()}});
        std::vector<std::string> warnings;
        const auto bundle = pending_library_bundle(JsonProjectRepository().load(path, &warnings));
        // Over the limit the project still loads, and one line says why its library is left out.
        if (count > limits::MAX_BUNDLE_ENTRIES) {
            EXPECT_EQ(bundle, std::nullopt);
            EXPECT_EQ(warnings, std::vector<std::string>{
                                    "library/index.json: больше 16000 записей; вложенная "
                                    "библиотека не применяется"});
        } else {
            EXPECT_TRUE(warnings.empty());
            ASSERT_TRUE(bundle.has_value());
            EXPECT_EQ(bundle->entries.size(), count);
        }
    }
}

namespace {

// Runs a worker to its end on a thread of its own and returns how often it finished and how often
// it failed. The thread's start triggers run(), either signal makes the thread quit, and wait()
// brings the caller back. A pair of {1, 0} or {0, 1} therefore also shows that the worker reported
// once.
template <typename Worker>
std::pair<int, int> run_in_thread(Worker* worker, QString* message = nullptr) {
    QThread thread;
    // Qt lets an object be moved only from the thread it lives in and without a parent, so the
    // callers create the workers here with no parent.
    worker->moveToThread(&thread);
    // The counters are raised on the worker's thread and read on the caller's.
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    QObject::connect(&thread, &QThread::started, worker, &Worker::run);
    // The thread object belongs to the calling thread, so a default connection would queue the
    // call there, where no event loop runs during wait(). The direct one runs the handler at once
    // on the worker's thread. As the context object, thread also ends the connection when it is
    // destroyed.
    QObject::connect(
        worker, &Worker::finished, &thread, [&] { ++finished; }, Qt::DirectConnection);
    QObject::connect(
        worker, &Worker::failed, &thread,
        [&, message](const QString& text) {
            ++failed;
            // Written on the worker's thread. The caller reads it after wait() has returned, when
            // that thread has ended.
            if (message) *message = text;
        },
        Qt::DirectConnection);
    // The test's own thread waits instead of running an event loop, so quit is called directly.
    QObject::connect(worker, &Worker::finished, &thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(worker, &Worker::failed, &thread, &QThread::quit, Qt::DirectConnection);
    thread.start();
    // The limit of 20 seconds turns a worker that reports nothing into a failed check. Once the
    // thread has ended, the caller may delete the worker from its own thread.
    EXPECT_TRUE(thread.wait(20000));
    return {finished.load(), failed.load()};
}

}  // namespace

TEST_F(ProjectArchiveTest, WorkersReportExactlyOnceFromTheirThread) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // QCoreApplication keeps references to argc and argv, so both are locals that outlive it, and
    // the name is a writable array because argv is not const.
    QCoreApplication app(argc, argv);

    Project project = sample_project();
    // The worker must hold a copy of the project: it is renamed two lines below, before the thread
    // starts, and the file must still carry the old name.
    auto* save = new ProjectSaveWorker(project, QString::fromStdString(work("w.lorv")),
                                       std::make_shared<FileModuleStore>());
    EXPECT_EQ(save->target_path(), QString::fromStdString(work("w.lorv")));
    project.name = "changed after the worker was made";
    EXPECT_EQ(run_in_thread(save), (std::pair<int, int>{1, 0}));
    delete save;
    EXPECT_EQ(JsonProjectRepository().load(work("w.lorv")).name, "Станция");

    QString message;
    // A bad path is refused on the worker's thread, where an exception could not reach the caller.
    // It has to arrive as failed with the same message that the repository gives.
    auto* bad_save = new AutosaveWorker(project, QStringLiteral("import os"));
    EXPECT_EQ(run_in_thread(bad_save, &message), (std::pair<int, int>{0, 1}));
    EXPECT_EQ(message.toStdString(), INVALID_PROJECT_PATH_MESSAGE);
    delete bad_save;

    // A project that cannot be copied on the worker's thread ends in `failed` too.
    Project deep = sample_project();
    Json nested = 1;
    // Wraps the number in MAX_FIELD_DEPTH + 2 arrays, so the field is beyond the limit whichever
    // way the outer levels are counted.
    for (std::size_t i = 0; i < MAX_FIELD_DEPTH + 2; ++i) nested = Json::array({nested});
    deep.nodes[0].params["deep"] = nested;
    auto* deep_save = new ProjectSaveWorker(deep, QString::fromStdString(work("deep.lorv")),
                                            std::make_shared<FileModuleStore>());
    EXPECT_EQ(run_in_thread(deep_save, &message), (std::pair<int, int>{0, 1}));
    // In the worker's language, Russian by default.
    EXPECT_NE(message.indexOf(QStringLiteral("вложено слишком глубоко")), -1)
        << message.toStdString();
    // The failure comes before any file is created at the target.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(work("deep.lorv"))));
    delete deep_save;

    // The window receives the result on its own thread, through a queued connection.
    auto* load = new ProjectLoadWorker(QString::fromStdString(work("w.lorv")));
    // Lives on the test's thread and plays the window, so a queued call to it waits for this
    // thread's event loop.
    QObject window_side;
    std::optional<Project> loaded;
    // A value that no load gives, so the empty list checked below must have come from the handler.
    QStringList load_warnings{QStringLiteral("unset")};
    QObject::connect(
        load, &ProjectLoadWorker::finished, &window_side,
        [&](const std::shared_ptr<Project>& result, const QStringList& warnings) {
            loaded = *result;
            load_warnings = warnings;
        },
        Qt::QueuedConnection);
    EXPECT_EQ(run_in_thread(load), (std::pair<int, int>{1, 0}));
    // The worker has finished, yet its result still lies in the queue. It is delivered by
    // processEvents() on the next line.
    EXPECT_FALSE(loaded.has_value());
    QCoreApplication::processEvents();
    delete load;
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->name, "Станция");
    EXPECT_TRUE(load_warnings.isEmpty());

    // What the load could not do although the project was read comes with the project.
    put(work("s_runtime_db.json"), R"({"_default": {}})");
    JsonProjectRepository().save(sample_project(), work("s.lorv"), store);
    QFile::remove(QString::fromStdString(work("s_runtime_db.json")));
    auto* warned_load = new ProjectLoadWorker(QString::fromStdString(work("s.lorv")));
    // With a direct connection the handler runs on the worker's thread, before run_in_thread
    // returns, so no events need processing here.
    QObject::connect(
        warned_load, &ProjectLoadWorker::finished, warned_load,
        [&](const std::shared_ptr<Project>&, const QStringList& warnings) {
            load_warnings = warnings;
        },
        Qt::DirectConnection);
    {
        FileSizeLimit no_writes(4);
        // Counts as finished and not as failed: the project was read, and the trouble with the
        // state file comes as a warning beside it.
        EXPECT_EQ(run_in_thread(warned_load), (std::pair<int, int>{1, 0}));
    }
    delete warned_load;
    ASSERT_EQ(load_warnings.size(), 1);
    EXPECT_TRUE(load_warnings[0].startsWith(
        QStringLiteral("Файл состояния не восстановлен рядом с проектом: ")));

    put(work("text.lorv"), "not an archive");
    auto* bad_load = new ProjectLoadWorker(QString::fromStdString(work("text.lorv")));
    EXPECT_EQ(run_in_thread(bad_load, &message), (std::pair<int, int>{0, 1}));
    EXPECT_NE(message.indexOf(QStringLiteral("ZIP")), -1);
    delete bad_load;

    const std::string morv = save_module("Pump", module_project(), store);
    auto* module_load = new MorvLoadWorker(QString::fromStdString(morv));
    std::optional<MorvContents> contents;
    QObject::connect(
        module_load, &MorvLoadWorker::finished, module_load,
        [&](const MorvContents& result) { contents = result; }, Qt::DirectConnection);
    EXPECT_EQ(run_in_thread(module_load), (std::pair<int, int>{1, 0}));
    delete module_load;
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(contents->name, "Pump");
    // module_project() without arguments makes a project of two nodes.
    EXPECT_EQ(contents->project.nodes.size(), 2u);

    // Broken module archives: each ends in exactly one failure with a clear text. A member list
    // without a name stands for raw file bytes.
    using Members = std::vector<std::pair<std::string, std::string>>;
    const std::string manifest = R"({"format": "orvs-morv"})";
    // Each row gives a name, the members or raw bytes, and a part of the expected message. The
    // size row shows that a module's project.json has a smaller limit than a project's: 65 MiB of
    // blanks against 8,388,608 bytes, which is 8 MiB.
    const std::vector<std::tuple<std::string, Members, std::string>> broken{
        {"empty", {{"", ""}}, "ZIP"},
        {"garbage", {{"", "\x01\x02garbage"}}, "ZIP"},
        {"text", {{"", "a text file named like a module\n"}}, "ZIP"},
        {"no_project", {{"manifest.json", manifest}, {"facade.json", "{}"}}, "project.json"},
        {"nested",
         {{"a/project.json", "{}"}},
         "Вложения только в корне архива .morv: a/project.json"},
        {"unknown", {{"notes.txt", "{}"}}, "Неизвестный элемент архива .morv: notes.txt"},
        {"wrong_format",
         {{"manifest.json", R"({"format": "orvs-lorv"})"},
          {"project.json", "{}"},
          {"facade.json", "{}"}},
         "Неверный формат архива: 'orvs-lorv'"},
        {"rooted",
         {{"manifest.json", manifest}, {"/project.json", "{}"}, {"facade.json", "{}"}},
         "Недопустимое имя элемента архива .morv: /project.json"},
        {"huge",
         {{"manifest.json", manifest},
          {"project.json", std::string(65 * 1024 * 1024, ' ')},
          {"facade.json", "{}"}},
         "элемент архива больше 8388608 байт: project.json"},
    };
    for (const auto& [label, members, expect] : broken) {
        const std::string path = work(label + ".morv");
        // An empty name cannot belong to a real member here, so it marks the row whose text is
        // written as the file itself.
        if (members[0].first.empty()) {
            put(path, members[0].second);
        } else {
            write_raw_zip(path, members);
        }
        auto* worker = new MorvLoadWorker(QString::fromStdString(path));
        // The message variable is shared by all rows and would keep an earlier text if nothing
        // were sent. The count of one failure shows that this row set it.
        EXPECT_EQ(run_in_thread(worker, &message), (std::pair<int, int>{0, 1})) << label;
        EXPECT_NE(message.toStdString().find(expect), std::string::npos)
            << label << ": " << message.toStdString();
        delete worker;
    }
    // Five minutes in milliseconds.
    EXPECT_EQ(AUTOSAVE_INTERVAL_MS, 300000);
}

// A null in an older file is read as the field's default, and the worker passes on one line for
// each record where that happened, in the language it was given. A value of a wrong kind still
// fails the load.
TEST_F(ProjectArchiveTest, AnOlderFileHoldingNullOpensAndTheWorkerTellsWhatWasReplaced) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The null in library_source_id appears in none of the expected warnings, because null is a
    // proper value for that field. The null of sheet_names lies inside meta, whose content is kept
    // as it is.
    const std::string old_project =
        R"({"name": null, "nodes": [{"id": "n1", "title": null, "code": null, "params": null,
            "library_source_id": null}], "links": [{"id": "l1", "source_node_id": "n1",
            "target_node_id": "n1", "source_port": null}], "meta": {"sheet_names": null}})";
    put(work("old.json"), old_project);
    write_raw_zip(work("old.lorv"),
                  {{"project.json", old_project}, {"manifest.json", R"({"format": "orvs-lorv"})"}});
    // The null title alone would be replaced, but the number in code is an error, so the load ends
    // in failed and gives no warnings.
    put(work("bad.json"), R"({"nodes": [{"id": "n1", "title": null, "code": 5}]})");
    // A row fills either warnings or failure; an empty failure marks a load that is expected to
    // finish.
    struct Row {
        std::string file;
        Language language;
        QStringList warnings;  // of a load that finishes
        QString failure;       // of a load that fails
    };
    // One line per record, with its fields joined. They come as title, params, code although the
    // file has code before params, so the order is not taken from the file.
    const QStringList ru{
        QStringLiteral("Проект: вместо null взято значение по умолчанию для «name»."),
        QStringLiteral("Блок «n1»: вместо null взято значение по умолчанию для «title», "
                       "«params», «code»."),
        QStringLiteral("Связь «l1»: вместо null взято значение по умолчанию для «source_port»."),
    };
    const QStringList en{
        QStringLiteral("Project: null read as the default for 'name'."),
        QStringLiteral("Block 'n1': null read as the default for 'title', 'params', 'code'."),
        QStringLiteral("Link 'l1': null read as the default for 'source_port'."),
    };
    // The plain file and the archive hold the same project, so both must give the same lines, each
    // in the language of its row.
    const std::vector<Row> rows{
        {"old.json", Language::RU, ru, {}},
        {"old.lorv", Language::EN, en, {}},
        {"bad.json",
         Language::RU,
         {},
         QStringLiteral("bad.json: блок: значение ключа «code» должно быть текстом")},
        {"bad.json", Language::EN, {}, QStringLiteral("bad.json: node: key 'code' must be text")},
    };
    for (const Row& row : rows) {
        auto* load = new ProjectLoadWorker(QString::fromStdString(work(row.file)), row.language);
        std::optional<Project> loaded;
        QStringList warnings;
        QObject::connect(
            load, &ProjectLoadWorker::finished, load,
            [&](const std::shared_ptr<Project>& project, const QStringList& lines) {
                loaded = *project;
                warnings = lines;
            },
            Qt::DirectConnection);
        QString message;
        // The row's failure text decides which of the two signals is expected.
        const bool fails = !row.failure.isEmpty();
        EXPECT_EQ(run_in_thread(load, &message),
                  (std::pair<int, int>{fails ? 0 : 1, fails ? 1 : 0}))
            << row.file;
        delete load;
        // Holds for both kinds of row: after a load that finishes, no failure was sent and the
        // message is still empty.
        EXPECT_EQ(message, row.failure) << row.file;
        EXPECT_EQ(warnings, row.warnings) << row.file;
        if (fails) continue;
        ASSERT_TRUE(loaded.has_value()) << row.file;
        EXPECT_EQ(loaded->name, DEFAULT_PROJECT_NAME);
        ASSERT_EQ(loaded->nodes.size(), 1u);
        EXPECT_EQ(loaded->nodes[0].title, DEFAULT_NODE_TITLE);
        // A null in params becomes an empty object, so code that looks up a key in params meets
        // the kind it expects.
        EXPECT_EQ(loaded->nodes[0].params, Json::object());
        // A null inside meta is a value like any other and stays.
        EXPECT_TRUE(loaded->meta.at("sheet_names").is_null());
        ASSERT_EQ(loaded->links.size(), 1u);
        EXPECT_EQ(loaded->links[0].source_port, "");
    }
}
