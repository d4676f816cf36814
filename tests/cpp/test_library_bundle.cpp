// The embedded library: dependencies, the index, comparison and sync with the local library,
// and the open report, on real library folders.

#include <QRegularExpression>

#include "archive_test_support.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "storage/library_bundle.hpp"
#include "storage/module_save.hpp"
#include "storage/project_repository.hpp"

using namespace orvs;
using namespace orvs::testing_support;

namespace {

// Goes through the bundle's own to_dict, so an index placed in a test archive has the same shape
// as one the program serialises.
Json index_json(const std::vector<LibraryBundleEntry>& entries) {
    ProjectLibraryBundle bundle;
    bundle.entries = entries;
    return bundle.to_dict();
}

// Builds the text of a block file in memory without touching a library folder, so a test can hash
// the bytes, put them in an archive and later compare them with what a sync wrote. The name given
// here is the one inside the file, which a test may choose to differ from the name in the index.
std::string oblib_text(const std::string& name, const std::string& code) {
    Json file = Json::object();
    file["version"] = 1;
    file["name"] = name;
    file["template"] = custom_template(code);
    return json_file_text(file);
}

// The digest is computed from the bytes passed in, so an entry matches its member by default. A
// test that wants a mismatch must overwrite sha256 afterwards.
LibraryBundleEntry entry_for(const std::string& name, const std::string& kind,
                             const std::string& path, const std::string& bytes) {
    return LibraryBundleEntry{name, kind, path, sha256_hex(bytes), 1};
}

}  // namespace

// Adds nothing to ArchiveTest. It gives these tests a suite of their own and serves as the base
// that SyncRefusalTest extends with parameters.
class LibraryBundleTest : public ArchiveTest {};

// Uses are summed over the project and the modules it places: two Mixer nodes in the project plus
// one inside Pump make 3. A second Pump instance raises Pump to 2 but leaves Mixer at 3, because
// the content of a module is counted once however often the module is placed.
TEST_F(LibraryBundleTest, DependenciesCountCustomUsesThroughModulesScanningEachModuleOnce) {
    add_custom("Mixer", "pass");
    save_module("Pump", module_project({make_node("m3", "Mixer", "custom")}), store);

    Project project;
    // The connection node and the node with an empty library name must add nothing to either map;
    // the exact map comparisons below would show them as extra keys.
    project.nodes = {make_node("m1", "Mixer", "custom"), make_node("m2", "Mixer", "custom"),
                     module_instance("p1", "Pump"), make_node("tcp", "TCP_Client", "connection"),
                     make_node("plain", "")};
    auto [blocks, modules] = collect_project_library_dependencies(project, store);
    EXPECT_EQ(blocks, (LibraryUseCounts{{"Mixer", 3}}));
    EXPECT_EQ(modules, (LibraryUseCounts{{"Pump", 1}}));

    project.nodes.push_back(module_instance("p2", "Pump"));
    // std::tie assigns into the two structured bindings declared above, so the second collection
    // overwrites the first and no stale counts remain.
    std::tie(blocks, modules) = collect_project_library_dependencies(project, store);
    EXPECT_EQ(blocks, (LibraryUseCounts{{"Mixer", 3}}));
    EXPECT_EQ(modules, (LibraryUseCounts{{"Pump", 2}}));

    // The bundle is built from the project with two Pump instances, and its entries come out with
    // the block ahead of the module. The index checks below depend on that order.
    const ProjectLibraryBundle bundle = build_project_library_bundle(project, store);
    ASSERT_EQ(bundle.entries.size(), 2u);
    EXPECT_EQ(bundle.entries[0].name, "Mixer");
    EXPECT_EQ(bundle.entries[0].path, "library/blocks/Mixer.oblib");
    EXPECT_EQ(bundle.entries[0].use_count, 3);
    // The digest covers the file exactly as it lies on disk, so even a change of formatting in the
    // file would give another digest.
    EXPECT_EQ(bundle.entries[0].sha256, sha256_hex(slurp(first->user_dir() + "/Mixer.oblib")));
    EXPECT_EQ(bundle.entries[1].path, "library/modules/Pump.morv");
    EXPECT_EQ(bundle.entries[1].sha256, sha256_hex(slurp(*store.find_morv_path("Pump"))));

    // The payloads are the very bytes the digests were taken from, even when the file changes
    // after the index was built.
    add_custom("Mixer", "changed after indexing");
    // Three payloads are one index plus two entries. The index comes first, and the entries follow
    // in bundle order, which is why payload i + 1 belongs to entry i.
    const std::vector<ZipMemberData> payloads = bundle_zip_payloads(bundle);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0].name, "library/index.json");
    // Compared as parsed JSON, so the test fixes the content of the index and not its spacing.
    EXPECT_EQ(py::json_loads(payloads[0].bytes), bundle.to_dict());
    EXPECT_EQ(sha256_hex(payloads[1].bytes), bundle.entries[0].sha256);
    EXPECT_EQ(sha256_hex(payloads[2].bytes), bundle.entries[1].sha256);
}

// Member paths are derived from the entry names, and two different names can lead to the same file
// name. Both entries must still get a path of their own, or one archive path would have to stand
// for two different files.
TEST_F(LibraryBundleTest, EntriesWhoseSlugsCoincideGetDistinctMembers) {
    add_custom("Блок", "a");
    add_custom("Узел", "b");
    Project project;
    project.nodes = {make_node("a", "Блок", "custom"), make_node("b", "Узел", "custom")};
    const ProjectLibraryBundle bundle = build_project_library_bundle(project, store);
    ASSERT_EQ(bundle.entries.size(), 2u);
    EXPECT_NE(bundle.entries[0].path, bundle.entries[1].path);
    // The codes "a" and "b" differ, so different digests show that each entry describes its own
    // file and not the same one twice.
    EXPECT_NE(bundle.entries[0].sha256, bundle.entries[1].sha256);
}

TEST_F(LibraryBundleTest, TheEffectiveLocalFileIsTheOneLoadingUses) {
    // A built-in Custom entry and a user entry of the same name: loading takes the user's.
    put(first->builtin_custom_dir() + "/Mixer.oblib", oblib_text("Mixer", "built-in"));
    // The file name differs from the entry name, so the local file has to be found by the name
    // stored inside it. A lookup of Mixer.oblib in the user folder would find nothing.
    put(first->user_dir() + "/zz_mixer.oblib", oblib_text("Mixer", "user"));
    // Both files were put on disk directly, so the templates are read again before the library is
    // asked about them.
    reload_custom_library_templates();
    Project project;
    project.nodes = {make_node("m", "Mixer", "custom")};
    const ProjectLibraryBundle bundle = build_project_library_bundle(project, store);
    ASSERT_EQ(bundle.entries.size(), 1u);
    EXPECT_EQ(bundle.entries[0].sha256, sha256_hex(slurp(first->user_dir() + "/zz_mixer.oblib")));
    EXPECT_EQ(compare_entry_with_local(bundle.entries[0], store), LocalCompareStatus::IDENTICAL);
    // An identical entry is no conflict, so there is nothing to ask the user about.
    EXPECT_TRUE(conflict_entries(bundle, store).empty());
}

// Eight items go in and three come out. A faulty use count is repaired to 0 and the entry stays,
// while a blank name, an unknown kind, an empty path, a blank digest or a value that is not an
// object drops the item. One bad item does not spoil the rest of the index.
TEST_F(LibraryBundleTest, IndexReadingDropsBadEntriesAndRejectsForeignFormats) {
    // In the raw literal each double backslash reaches the JSON parser as it stands and becomes a
    // single one, so the first path is read as \library\blocks\A.oblib. The spaces around the
    // format name are there to show that it is trimmed before it is compared.
    Json index = Json::parse(R"({"format": " orvs-lorv-library ", "version": 2, "entries": [
        {"name": " A ", "kind": " BLOCK ", "path": "\\library\\blocks\\A.oblib", "sha256": " ABC ", "use_count": "7"},
        {"name": "B", "kind": "module", "path": "library/modules/B.morv", "sha256": "d", "use_count": -3},
        {"name": "C", "kind": "module", "path": "p", "sha256": "e", "use_count": "many"},
        {"name": " ", "kind": "block", "path": "p", "sha256": "f"},
        {"name": "D", "kind": "other", "path": "p", "sha256": "f"},
        {"name": "E", "kind": "block", "path": "/", "sha256": "f"},
        {"name": "F", "kind": "block", "path": "p", "sha256": " "},
        "not an object"]})");
    const ProjectLibraryBundle bundle = ProjectLibraryBundle::from_dict(index);
    // Entry A shows the clean-up in one go: name and kind are trimmed, BLOCK and ABC become lower
    // case, backslashes turn into slashes, the leading slash goes, and the text "7" becomes the
    // number 7.
    ASSERT_EQ(bundle.entries.size(), 3u);
    EXPECT_EQ(bundle.entries[0],
              (LibraryBundleEntry{"A", "block", "library/blocks/A.oblib", "abc", 7}));
    // Entry B carried -3 and entry C the text "many"; both end as 0, so a count read from an index
    // is not negative here.
    EXPECT_EQ(bundle.entries[1].use_count, 0);
    EXPECT_EQ(bundle.entries[2].use_count, 0);

    // A wrong format and a missing one are refused alike: the whole index is rejected, unlike a
    // single bad entry, which is just left out.
    for (const char* text : {R"({"format": "other", "entries": []})", R"({"entries": []})"}) {
        try {
            ProjectLibraryBundle::from_dict(Json::parse(text));
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test by leaving its body.
            ADD_FAILURE() << text;
        } catch (const LibraryBundleError& error) {
            // rfind with position 0 can match only at the very start, so this is a prefix check.
            // The same idiom is used for the error lines further down.
            EXPECT_EQ(std::string(error.what()).rfind("Неверный формат вложенной библиотеки: ", 0),
                      0u);
        }
    }
    // Pins the whole message, including the single quotes around the rejected format. The
    // temporary string behind c_str() lives until the comparison has finished.
    EXPECT_STREQ(
        [] {
            try {
                ProjectLibraryBundle::from_dict(Json::parse(R"({"format": "x"})"));
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
            // If no exception comes, the empty result differs from the expected text and the check
            // fails.
            return std::string();
        }()
            .c_str(),
        "Неверный формат вложенной библиотеки: 'x'");
}

TEST_F(LibraryBundleTest, PendingKeyIsAttachedOnlyForEntriesAndNeverKeptOtherwise) {
    Project project;
    // An unrelated meta key, used to show that clearing the pending sync removes its own key and
    // nothing else.
    project.meta["keep"] = 1;
    ProjectLibraryBundle bundle;
    // An empty bundle leaves no key behind, so a project without embedded entries carries no
    // pending sync.
    EXPECT_FALSE(
        attach_pending_library_sync(project, bundle).meta.contains(PENDING_LIBRARY_SYNC_META_KEY));
    bundle.entries.push_back({"A", "block", "library/blocks/A.oblib", "ab", 1});
    const Project pending = attach_pending_library_sync(project, bundle);
    // The bundle is stored in meta in its index form and read back equal, so nothing is lost on
    // the way through the project.
    EXPECT_EQ(pending.meta[PENDING_LIBRARY_SYNC_META_KEY], bundle.to_dict());
    EXPECT_EQ(pending_library_bundle(pending), bundle);
    const Project cleared = clear_pending_library_sync(pending);
    EXPECT_FALSE(cleared.meta.contains(PENDING_LIBRARY_SYNC_META_KEY));
    EXPECT_EQ(cleared.meta["keep"], 1);
    // The project passed in already holds the key. Attaching no bundle has to remove it, or an old
    // pending sync would stay with the project.
    EXPECT_FALSE(attach_pending_library_sync(pending, std::nullopt)
                     .meta.contains(PENDING_LIBRARY_SYNC_META_KEY));

    Project foreign = project;
    foreign.meta[PENDING_LIBRARY_SYNC_META_KEY] = Json::parse(R"({"format": "other"})");
    // ProjectLibraryBundle::from_dict throws for this format, yet here the result is simply no
    // bundle. Code that asks for a pending sync need not handle an exception for foreign content
    // in meta.
    EXPECT_FALSE(pending_library_bundle(foreign).has_value());
    foreign.meta[PENDING_LIBRARY_SYNC_META_KEY] = "text";
    EXPECT_FALSE(pending_library_bundle(foreign).has_value());
}

// One row: an archive holding one embedded file, what the sync reports and what it writes.
struct SyncCase {
    // Becomes the last part of the test name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    std::string label;
    std::string kind;
    // The name under which the entry is imported and also the beginning of its error line,
    // followed by a colon.
    std::string index_name;
    // Used both in the index entry and as the member name in the archive, so a row with an odd
    // path fails on the path itself and not on a missing member.
    std::string path;
    std::string file_name;  // the name carried inside the file
    bool wrong_digest;      // the index holds another digest than the member
    // The index still lists the entry, but the archive is written without its member.
    bool member_missing;
    std::string expect_error;    // beginning of the error line; empty for an import
    std::size_t code_bytes = 4;  // size of the code of the block or the module's inner block
    int params_depth = 1;        // nesting of the block's params
};

// Each row runs as a separate test with a fresh fixture object, so the rows can reuse names such
// as Mixer without seeing each other's files.
class SyncRefusalTest : public LibraryBundleTest, public ::testing::WithParamInterface<SyncCase> {};

// Builds the bytes of one block or module, packs them with an index into an archive and runs the
// sync on it. An accepted row must end with an identical local copy; a refused row must give one
// error line and leave the user folder as it was.
TEST_P(SyncRefusalTest, ImportsOnlyEntriesThatNeitherPlantNorShadow) {
    const SyncCase& c = GetParam();
    // The sending workstation: the module "Pump" is also needed locally for the shadow row.
    std::string bytes;
    if (c.kind == "block") {
        Json file = Json::parse(oblib_text(c.file_name, std::string(c.code_bytes, 'p')));
        Json params = Json::object();
        // Each pass wraps the previous object once more: depth 1 stays {}, and depth 3 becomes
        // {"a": {"a": {}}}. The loop starts at 1 because the empty object already counts as one
        // level.
        for (int level = 1; level < c.params_depth; ++level) params = Json{{"a", params}};
        file["template"]["params"] = params;
        bytes = json_file_text(file);
    } else if (c.code_bytes > limits::MORV_MAX_BYTES) {
        bytes.assign(c.code_bytes, 'm');  // refused for its size before anything reads it
    } else {
        // The module is saved into the second library, read back and deleted there, and then the
        // first library is made current again. Saved into the first one, it would already be
        // present locally and the import would prove nothing.
        second->use();
        Node inner = make_node("c1", "");
        inner.code = std::string(c.code_bytes, 'p');
        const std::string morv = save_module(c.file_name, module_project({inner}), store);
        bytes = slurp(morv);
        QFile::remove(QString::fromStdString(morv));
        first->use();
    }
    save_module("Pump", module_project(), store);
    // Taken after the local Pump is saved, so any difference found later comes from the sync
    // alone.
    const std::vector<std::string> before = files_in(first->user_dir());

    // The digest matches the bytes at this point, so the refused rows other than "digest" fail for
    // their own reason and not because of a mismatch.
    LibraryBundleEntry entry = entry_for(c.index_name, c.kind, c.path, bytes);
    if (c.wrong_digest) entry.sha256 = sha256_hex("something else");
    std::vector<std::pair<std::string, std::string>> members{
        {"project.json", "{}"}, {"library/index.json", json_file_text(index_json({entry}))}};
    if (!c.member_missing) members.emplace_back(c.path, bytes);
    const std::string archive = work("received.lorv");
    write_raw_zip(archive, members);

    ProjectLibraryBundle bundle;
    bundle.entries = {entry};
    // No choices are passed. The index name is not yet a local entry of the same kind in any row,
    // so there is no conflict to decide.
    const LibrarySyncApplyResult result = apply_library_bundle_sync(archive, bundle, {}, store);
    if (c.expect_error.empty()) {
        EXPECT_EQ(result.imported, std::vector<std::string>{c.index_name});
        // The streamed text is evaluated only when the check fails, that is, when errors is not
        // empty, so front() has an element to return.
        EXPECT_TRUE(result.errors.empty()) << result.errors.front();
        // Compares the local copy with the digest of the entry, which shows that the bytes arrived
        // unchanged.
        EXPECT_EQ(compare_entry_with_local(entry, store), LocalCompareStatus::IDENTICAL);
        return;
    }
    EXPECT_TRUE(result.imported.empty());
    ASSERT_EQ(result.errors.size(), 1u);
    // Only the beginning is compared. Rows such as "absent" therefore fix the entry name and leave
    // the rest of the text open.
    EXPECT_EQ(result.errors[0].rfind(c.expect_error, 0), 0u) << result.errors[0];
    EXPECT_EQ(files_in(first->user_dir()), before) << "nothing may be written";
    // The same refusal on an English interface reads in English.
    const LibrarySyncApplyResult english =
        apply_library_bundle_sync(archive, bundle, {}, store, Language::EN);
    // The first run wrote nothing, so the second meets the same state and must again end in
    // exactly one error.
    ASSERT_EQ(english.errors.size(), 1u);
    EXPECT_EQ(english.errors[0].rfind(c.index_name + ": ", 0), 0u) << english.errors[0];
    // The names and paths in the refused rows are all in Latin letters, so a Cyrillic letter here
    // could come only from an untranslated message.
    EXPECT_FALSE(QString::fromStdString(english.errors[0])
                     .contains(QRegularExpression(QStringLiteral("\\p{Cyrillic}"))))
        << english.errors[0];
}

// An empty expected error marks an import. Rows that stop there take the defaults of 4 code bytes
// and params depth 1. The limits are tested from both sides: depth 200 passes and 201 is refused;
// code 100000 bytes under the block limit leaves room for the JSON around it, while code that
// fills the limit alone makes the file too large; a module one byte over its limit of 8388608 is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, SyncRefusalTest,
    ::testing::Values(
        SyncCase{"block", "block", "Mixer", "library/blocks/Mixer.oblib", "Mixer", false, false,
                 ""},
        SyncCase{"module", "module", "Valve", "library/modules/Valve.morv", "Valve", false, false,
                 ""},
        SyncCase{"digest", "block", "Mixer", "library/blocks/Mixer.oblib", "Mixer", true, false,
                 "Mixer: хеш не совпадает с индексом проекта"},
        SyncCase{"absent", "block", "Mixer", "library/blocks/Mixer.oblib", "Mixer", false, true,
                 "Mixer: "},
        SyncCase{"catalogue", "block", "TCP_Client", "library/blocks/TCP_Client.oblib",
                 "TCP_Client", false, false,
                 "TCP_Client: Такое имя уже занято стандартным блоком библиотеки."},
        SyncCase{"inner_name", "block", "Mixer", "library/blocks/Mixer.oblib", "Other", false,
                 false, "Mixer: имя внутри файла («Other»)"},
        SyncCase{"block_as_module_path", "block", "Mixer", "library/modules/Mixer.oblib", "Mixer",
                 false, false, "Mixer: элемент «library/modules/Mixer.oblib»"},
        SyncCase{"module_in_blocks", "module", "Valve", "library/blocks/Valve.morv", "Valve", false,
                 false, "Valve: элемент «library/blocks/Valve.morv»"},
        SyncCase{"module_inner_name", "module", "Valve", "library/modules/Valve.morv", "Gate2",
                 false, false, "Valve: имя внутри файла («Gate2»)"},
        SyncCase{"block_shadows_module", "block", "Pump", "library/blocks/Pump.oblib", "Pump",
                 false, false, "Pump: Модуль «Pump» уже есть в библиотеке Custom."},
        SyncCase{"largest_block", "block", "Mixer", "library/blocks/Mixer.oblib", "Mixer", false,
                 false, "", limits::OBLIB_MAX_BYTES - 100000, 200},
        SyncCase{"oversized_block", "block", "Mixer", "library/blocks/Mixer.oblib", "Mixer", false,
                 false, "Mixer: файл .oblib больше", limits::OBLIB_MAX_BYTES},
        SyncCase{"deep_block", "block", "Mixer", "library/blocks/Mixer.oblib", "Mixer", false,
                 false, "Mixer: файл .oblib вложен глубже 200", 4, 201},
        // A module of a few thousand blocks of code fits the cap.
        SyncCase{"largest_module", "module", "Valve", "library/modules/Valve.morv", "Valve", false,
                 false, "", limits::MORV_MAX_BYTES - 200000},
        SyncCase{"oversized_module", "module", "Valve", "library/modules/Valve.morv", "Valve",
                 false, false, "Valve: архив модуля больше 8388608 байт",
                 limits::MORV_MAX_BYTES + 1}),
    [](const auto& info) { return info.param.label; });

// Opens the archive as a project and syncs its module while CPU time and memory are measured. The
// archive is small, so the limit has to act on the unpacked size of the inner member and not on
// the size of the file.
TEST_F(LibraryBundleTest, AModuleBombOfAKilobyteIsRefusedQuicklyAndImportsNothing) {
    // The module's project.json unpacks to 60 MiB; deflated twice it travels in about a kilobyte.
    std::string huge = R"({"nodes": [], "meta": {"a": ")" + std::string(60u << 20, 'x') + "\"}}";
    const std::string module_file = work("bomb.morv");
    write_raw_zip(module_file, {{"manifest.json", R"({"format": "orvs-morv", "name": "Pump"})"},
                                {"project.json", huge},
                                {"facade.json", "{}"}});
    huge.clear();
    // clear() keeps the capacity, so this asks for the 60 MiB to be given back before the memory
    // peak is measured.
    huge.shrink_to_fit();
    const std::string bytes = slurp(module_file);
    // The digest is correct, so the refusal has to come from reading the module and not from the
    // comparison with the index.
    const LibraryBundleEntry entry =
        entry_for("Pump", "module", "library/modules/Pump.morv", bytes);
    const std::string archive = work("bomb.lorv");
    write_raw_zip(archive, {{"project.json", project_to_json_text(module_project())},
                            {"library/index.json", json_file_text(index_json({entry}))},
                            {entry.path, bytes}});
    second->use();
    // The measured code hands back one line of text, imported names before the bar and errors
    // after it, and the checks below read the result from that.
    const OpenCost cost = cost_in_child([&] {
        // Takes the way an opened project takes: loading the archive leaves the embedded index in
        // the project, and the sync starts from it.
        const auto bundle = pending_library_bundle(JsonProjectRepository().load(archive));
        if (!bundle) return std::string("no bundle");
        const LibrarySyncApplyResult result =
            apply_library_bundle_sync(archive, *bundle, {}, store);
        return py::join(",", result.imported) + "|" + py::join(",", result.errors);
    });
    // A bar at the very start means that the list of imported names is empty.
    EXPECT_EQ(cost.outcome.rfind("|Pump: архив модуля не читается: ", 0), 0u) << cost.outcome;
    EXPECT_NE(cost.outcome.find("элемент архива больше 8388608 байт: project.json"),
              std::string::npos)
        << cost.outcome;
    // The bound is on CPU time, so a busy machine does not fail the test; the wall time is only
    // shown in the message.
    EXPECT_LT(cost.cpu_seconds, 1.0) << "wall " << cost.wall_seconds << " s";
    EXPECT_LT(cost.peak_mb, 100.0);
    EXPECT_TRUE(files_in(second->user_dir()).empty());
    std::printf("module bomb: archive %lld bytes, cpu %.2f s, peak %.0f MB\n",
                static_cast<long long>(QFileInfo(QString::fromStdString(archive)).size()),
                cost.cpu_seconds, cost.peak_mb);
}

// The entries have different paths and correct digests, and only their names clash once the spaces
// of " Mixer " are trimmed. Picking the first or the last would let the order of the index decide
// what is imported, so neither is taken.
TEST_F(LibraryBundleTest, ANameTheIndexListsTwiceIsRefusedWhicheverEntryWouldWin) {
    const std::string mixer_a = oblib_text("Mixer", "a = 1");
    const std::string mixer_b = oblib_text("Mixer", "b = 2");
    const std::string valve = oblib_text("Valve", "v = 3");
    const std::vector<LibraryBundleEntry> entries{
        entry_for("Mixer", "block", "library/blocks/Mixer.oblib", mixer_a),
        entry_for("Valve", "block", "library/blocks/Valve.oblib", valve),
        entry_for(" Mixer ", "block", "library/blocks/Mixer_1.oblib", mixer_b)};
    const std::string archive = work("twice.lorv");
    write_raw_zip(archive, {{"project.json", "{}"},
                            {"library/index.json", json_file_text(index_json(entries))},
                            {"library/blocks/Mixer.oblib", mixer_a},
                            {"library/blocks/Valve.oblib", valve},
                            {"library/blocks/Mixer_1.oblib", mixer_b}});
    second->use();
    ProjectLibraryBundle bundle;
    bundle.entries = entries;
    const LibrarySyncApplyResult result = apply_library_bundle_sync(archive, bundle, {}, store);
    // The clash costs only the entries that share the name; Valve, listed between them, is still
    // imported.
    EXPECT_EQ(result.imported, std::vector<std::string>{"Valve"});
    // One line covers both Mixer entries, and it shows the trimmed name.
    EXPECT_EQ(result.errors,
              std::vector<std::string>{"Mixer: имя записано в индексе проекта несколько раз, ни "
                                       "одна из записей не принята"});
    EXPECT_EQ(files_in(second->user_dir()), std::vector<std::string>{"Valve.oblib"});
}

TEST_F(LibraryBundleTest, EmbeddedEntriesNeverPlantOrShadowShippedBlocks) {
    // The shipped include and network entries, as the program installs them.
    for (const char* kind : {"include", "network"}) {
        const QString from = QStringLiteral(ORVS_SOURCE_ROOT "/resources/block_lib/") + kind;
        const QString to = QString::fromStdString(first->exe_dir() + "/block_lib/") + kind;
        QDir().mkpath(to);
        for (const QString& name : QDir(from).entryList({"*.oblib"}, QDir::Files)) {
            // QFile::copy does not overwrite and returns false if the target exists, so this also
            // catches a folder that was not empty.
            ASSERT_TRUE(QFile::copy(from + "/" + name, to + "/" + name));
        }
    }
    // The shipped files were copied straight to disk, so the library has to read them before it
    // can know their names as taken.
    reload_custom_library_templates();

    Json switch_template = custom_template("pass");
    // The name Wall is free, so a check of names alone would let this block in. It is the _builtin
    // parameter that ties it to ORV_SWT and leads to the refusal.
    switch_template["params"]["_builtin"] = "ORV_SWT";
    Json planted_switch = Json::object();
    planted_switch["version"] = 1;
    planted_switch["name"] = "Wall";
    planted_switch["template"] = switch_template;
    // Shared by the five rows whose name is already taken, which include names with spaces and in
    // different letter case.
    const std::string shipped = "Такое имя уже занято стандартным блоком библиотеки.";
    // Index name, file bytes, expected line (empty: imported).
    const std::vector<std::tuple<std::string, std::string, std::string>> rows{
        {"Gate", oblib_text("Gate", "planted"), "Gate: " + shipped},
        {"TCP Client", oblib_text("TCP Client", "planted"), "TCP Client: " + shipped},
        {"MODULE  inputs", oblib_text("MODULE  inputs", "planted"), "MODULE  inputs: " + shipped},
        {"vorv ws server", oblib_text("vorv ws server", "planted"), "vorv ws server: " + shipped},
        {"Orv_V_Gate", oblib_text("Orv_V_Gate", "planted"), "Orv_V_Gate: " + shipped},
        {"Wall", json_file_text(planted_switch),
         "Wall: файл .oblib задаёт «_builtin»: встроенный блок из проекта не принимается"},
        {"Mixer", oblib_text("Mixer", "the user's own"), ""},
    };
    ProjectLibraryBundle bundle;
    std::vector<std::pair<std::string, std::string>> members{{"project.json", "{}"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [name, bytes, line] = rows[i];
        // The paths run from e0 to e6 and say nothing about the names, so a refusal cannot stem
        // from the path.
        bundle.entries.push_back(
            entry_for(name, "block", "library/blocks/e" + std::to_string(i) + ".oblib", bytes));
        members.emplace_back(bundle.entries.back().path, bytes);
    }
    // The index is serialised after the loop because it must list every entry added there.
    members.emplace_back("library/index.json", json_file_text(bundle.to_dict()));
    const std::string archive = work("planted.lorv");
    write_raw_zip(archive, members);

    const LibrarySyncApplyResult result = apply_library_bundle_sync(archive, bundle, {}, store);
    std::vector<std::string> expected_errors;
    for (const auto& [name, bytes, line] : rows) {
        if (!line.empty()) expected_errors.push_back(line);
    }
    // The errors are compared as a list, so they must appear in the order of the index.
    EXPECT_EQ(result.errors, expected_errors);
    EXPECT_EQ(result.imported, std::vector<std::string>{"Mixer"});
    EXPECT_EQ(files_in(first->user_dir()), std::vector<std::string>{"Mixer.oblib"});
    reload_custom_library_templates();
    // Had Wall been accepted, two entries would claim ORV_SWT; the lookup must still lead to the
    // shipped name.
    EXPECT_EQ(library_name_for_builtin("ORV_SWT"), std::optional<std::string>("ORV_SWT"));
    // The template found for Gate must equal the one in the shipped include folder, not the
    // planted one. If Gate were not there at all, at() would throw and fail the test.
    EXPECT_EQ(node_template_for_library_name("Gate"),
              std::optional<Json>(load_oblib_subdir(BlockLibKind::Include).at("Gate")));
}

// Only REPLACE given for this very name overwrites a differing local entry. No choice, SKIP,
// KEEP_LOCAL, a choice for another name and even IMPORT leave the local file as it is.
TEST_F(LibraryBundleTest, ConflictsFollowTheChoiceAndDefaultToTheLocalVersion) {
    const std::string incoming = oblib_text("Mixer", "incoming");
    const LibraryBundleEntry entry =
        entry_for("Mixer", "block", "library/blocks/Mixer.oblib", incoming);
    const std::string archive = work("conflict.lorv");
    write_raw_zip(archive, {{"project.json", "{}"},
                            {"library/index.json", json_file_text(index_json({entry}))},
                            {entry.path, incoming}});
    ProjectLibraryBundle bundle;
    bundle.entries = {entry};

    const std::vector<std::pair<std::map<std::string, SyncAction>, bool>> rows{
        {{}, false},
        {{{"Mixer", SyncAction::SKIP}}, false},
        {{{"Mixer", SyncAction::IMPORT}}, false},
        {{{"Mixer", SyncAction::KEEP_LOCAL}}, false},
        {{{"Other", SyncAction::REPLACE}}, false},
        {{{"Mixer", SyncAction::REPLACE}}, true}};
    for (const auto& [choices, replaced] : rows) {
        // Writes the local version anew for each row, so no row depends on the outcome of the one
        // before it.
        const std::string local_path = add_custom("Mixer", "local");
        const std::string local = slurp(local_path);
        // Checks the starting point: the entry must count as different, or the row would pass
        // without any conflict to settle.
        ASSERT_EQ(summarize_bundle_vs_local(bundle, store).at(LocalCompareStatus::DIFFERENT), 1);
        ASSERT_EQ(conflict_entries(bundle, store), std::vector<LibraryBundleEntry>{entry});
        const LibrarySyncApplyResult result =
            apply_library_bundle_sync(archive, bundle, choices, store);
        if (replaced) {
            EXPECT_EQ(result.replaced, std::vector<std::string>{"Mixer"});
            // The new bytes land under the path the local file already had, and the listing below
            // shows that no second file is left beside it.
            EXPECT_EQ(slurp(local_path), incoming);
            EXPECT_EQ(files_in(first->user_dir()), std::vector<std::string>{"Mixer.oblib"});
        } else {
            EXPECT_EQ(result.kept_local, std::vector<std::string>{"Mixer"});
            EXPECT_EQ(slurp(local_path), local);
        }
    }
}

// The matching member is written first and its digest is right, so a reader that stopped at the
// first hit would notice nothing. The archive must be refused all the same, by the direct read,
// the sync and the project load.
TEST_F(LibraryBundleTest, ArchivesWithTwoMembersOfOneNameAreDamaged) {
    const std::string wanted = oblib_text("Mixer", "right");
    const LibraryBundleEntry entry =
        entry_for("Mixer", "block", "library/blocks/Mixer.oblib", wanted);
    ProjectLibraryBundle bundle;
    bundle.entries = {entry};
    // The second spelling differs only in what the member check normalises away.
    for (const char* twin : {"library/blocks/Mixer.oblib", "library\\blocks\\Mixer.oblib"}) {
        const std::string archive = work("dup.lorv");
        // Both rounds use the same path, so the archive of the previous round is removed first.
        QFile::remove(QString::fromStdString(archive));
        write_raw_zip(archive, {{"project.json", "{}"},
                                {"library/index.json", json_file_text(index_json({entry}))},
                                {entry.path, wanted},
                                {twin, oblib_text("Mixer", "planted")}});
        const std::string damaged =
            "повреждённый ZIP-архив: элемент library/blocks/Mixer.oblib "
            "записан дважды";
        try {
            read_bundle_entry_bytes(archive, entry);
            ADD_FAILURE() << twin;
        } catch (const std::exception& error) {
            // The text is searched for anywhere in the message, so each reader may put its own
            // words around it.
            EXPECT_NE(std::string(error.what()).find(damaged), std::string::npos) << error.what();
        }
        // The sync does not throw for a damaged archive but turns the failure into an error line
        // for the entry.
        const LibrarySyncApplyResult result = apply_library_bundle_sync(archive, bundle, {}, store);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_NE(result.errors[0].find(damaged), std::string::npos) << result.errors[0];
        EXPECT_TRUE(files_in(first->user_dir()).empty());
        try {
            JsonProjectRepository().load(archive);
            ADD_FAILURE() << twin;
        } catch (const ProjectFileError& error) {
            // Loading the project reports the same damage as a ProjectFileError, the type expected
            // for a project that cannot be opened.
            EXPECT_NE(std::string(error.what()).find(damaged), std::string::npos) << error.what();
        }
    }
}

// The text is chosen by the issue code. An unknown code falls back to the wording for a module
// absent from the embedded library, so a message is never empty.
TEST_F(LibraryBundleTest, IssueMessagesInBothLanguages) {
    const std::vector<std::tuple<std::string, std::string, std::string>> rows{
        {"missing_local_block", "Блок «X» не найден в Custom.", "Block «X» not found in Custom."},
        {"missing_local_module", "Модуль «X»: файл «X.morv» не найден в Custom.",
         "Module «X»: «X.morv» not found in Custom."},
        {"unreadable_module", "Модуль «X»: не удалось прочитать «X.morv».",
         "Module «X»: could not read «X.morv»."},
        {"not_in_bundle_block",
         "Блок «X» используется в проекте, но отсутствует во вложенной библиотеке.",
         "Block «X» is used in the project but was not embedded in the .lorv archive."},
        {"not_in_bundle_module",
         "Модуль «X» используется в проекте, но отсутствует во вложенной библиотеке.",
         "Module «X» is used in the project but was not embedded in the .lorv archive."},
        {"anything else",
         "Модуль «X» используется в проекте, но отсутствует во вложенной библиотеке.",
         "Module «X» is used in the project but was not embedded in the .lorv archive."},
    };
    for (const auto& [code, ru, en] : rows) {
        // The kind is "block" in every row, even where the expected text speaks of a module, which
        // shows that the code decides and not the kind.
        const LibraryDependencyIssue issue{"X", "block", code};
        EXPECT_EQ(issue.message(), ru) << code;
        // A language setting of "de" leads to the Russian text, the same as when no language is
        // given.
        EXPECT_EQ(issue.message(language_from_setting("de")), ru) << code;
        EXPECT_EQ(issue.message(Language::EN), en) << code;
    }
}

TEST_F(LibraryBundleTest, ReportTextsFollowTheCounts) {
    LibraryOpenReport quiet;
    // Entries that merely match the local library are no reason to disturb the user.
    quiet.unchanged = 2;
    EXPECT_FALSE(should_notify(quiet));
    // An empty report still has a title and a text, so it can be shown even though it calls for no
    // notice.
    EXPECT_EQ(format_library_open_report(LibraryOpenReport{}),
              (std::pair<std::string, std::string>{
                  "Библиотека проекта", "Вложенная библиотека совпадает с локальным Custom."}));
    EXPECT_EQ(format_library_open_report(LibraryOpenReport{}, Language::EN).second,
              "Embedded library matches local Custom.");

    // Sets one count of each pair and leaves the other at 0, so the expected text shows that a
    // line with one non-zero count prints both. The problem lists follow in a fixed order: sync
    // errors, entries not in the bundle, then unresolved ones.
    LibraryOpenReport full;
    full.imported_blocks = 1;
    full.replaced_modules = 2;
    full.unchanged = 3;
    full.kept_local = 4;
    // A sync error is finished text and is passed on as it stands, which is why this Russian line
    // also appears in the English report. The two issues below are put into words only when the
    // report is formatted.
    full.sync_errors = {"A: хеш не совпадает с индексом проекта"};
    full.not_in_bundle = {{"B", "block", "not_in_bundle_block"}};
    full.unresolved = {{"C", "module", "missing_local_module"}};
    EXPECT_TRUE(should_notify(full));
    EXPECT_TRUE(has_problems(full));
    EXPECT_EQ(
        format_library_open_report(full, Language::EN),
        (std::pair<std::string, std::string>{
            "Library sync issues",
            "Imported: 1 block(s), 0 module(s).\nReplaced in Custom: 0 block(s), 2 module(s).\n"
            "Already up to date: 3 item(s).\nKept local version: 4 item(s).\n"
            "A: хеш не совпадает с индексом проекта\n"
            "Block «B» is used in the project but was not embedded in the .lorv archive.\n"
            "Module «C»: «C.morv» not found in Custom."}));
    EXPECT_EQ(format_library_open_report(full),
              (std::pair<std::string, std::string>{
                  "Проблемы библиотеки проекта",
                  "Импортировано: блоков 1, модулей 0.\nЗаменено в Custom: блоков 0, модулей 2.\n"
                  "Без изменений (совпадало с локальным): 3.\nОставлена локальная версия: 4.\n"
                  "A: хеш не совпадает с индексом проекта\n"
                  "Блок «B» используется в проекте, но отсутствует во вложенной библиотеке.\n"
                  "Модуль «C»: файл «C.morv» не найден в Custom."}));
}

// Needs no library folders and so uses no fixture. Action texts are checked in both directions, so
// a changed spelling shows up whether it is being written or read.
TEST(LibraryBundleVocabulary, SyncActionsAndCompareStatusesKeepTheirStoredTexts) {
    const std::vector<std::pair<SyncAction, std::string_view>> actions{
        {SyncAction::IMPORT, "import"},
        {SyncAction::REPLACE, "replace"},
        {SyncAction::KEEP_LOCAL, "keep_local"},
        {SyncAction::SKIP, "skip"}};
    for (const auto& [action, text] : actions) {
        EXPECT_EQ(sync_action_value(action), text);
        EXPECT_EQ(sync_action_from_value(text), action);
    }
    // Reading an action is strict: another letter case or an empty text gives no value, unlike the
    // kind in an index entry, which is trimmed and put in lower case first.
    EXPECT_EQ(sync_action_from_value("Replace"), std::nullopt);
    EXPECT_EQ(sync_action_from_value(""), std::nullopt);
    EXPECT_EQ(local_compare_status_value(LocalCompareStatus::MISSING), "missing");
    EXPECT_EQ(local_compare_status_value(LocalCompareStatus::IDENTICAL), "identical");
    EXPECT_EQ(local_compare_status_value(LocalCompareStatus::DIFFERENT), "different");
}
