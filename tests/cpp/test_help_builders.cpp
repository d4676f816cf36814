// Topics, page files, the topic tree and the page builder on a resource root of their own: a few
// pages and library entries written by the test, and one stored module.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <optional>
#include <string>

#include "blocks/module_facade.hpp"
#include "blocks/validation.hpp"
#include "help/catalog.hpp"
#include "help/content.hpp"
#include "help/descriptions.hpp"
#include "help/paths.hpp"
#include "help/topics.hpp"
#include "models/json_reader.hpp"
#include "models/pytext.hpp"
#include "qt_test_support.hpp"
#include "storage/archive.hpp"
#include "storage/archive_members.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_bundle.hpp"
#include "storage/morv_format.hpp"
#include "storage/oblib.hpp"

using namespace orvs;

// These let QTest columns and QFETCH carry the two types through QVariant. The macro specializes a
// Qt template, so it has to stand at global scope and not in the namespace below.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// These four texts appear both in expected pages and, for the enable port, in the description
// rows, so a change of wording is made once here.
const std::string ENABLE_RU =
    "Разрешение выполнения блока: **1** — логика работает, **0** — блок отключён.";
const std::string ENABLE_EN = "Block enable: **1** = active, **0** = disabled.";
const std::string TIME_RU = "Время задержки или интервал (мс), в зависимости от блока.";
const std::string TIME_EN = "Delay or interval (ms), depending on block.";

// Writes one fixture file and creates its folders first. The file is opened without the Text flag,
// so "\r\n" and invalid bytes reach the disk as given. A failed QVERIFY leaves just this helper:
// the test is marked as failed, but the caller goes on.
void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Wraps a template in a library entry. The name serves as both the file name and the "name" field,
// so the two cannot drift apart in the fixture.
void put_entry(const QString& folder, const std::string& name, const Json& templ) {
    const Json entry = {{"version", 1}, {"name", name}, {"template", templ}};
    put(folder + "/" + QString::fromStdString(name) + ".oblib",
        QByteArray::fromStdString(entry.dump(2)));
}

Node node_from(const char* json) { return Node::from_dict(py::json_loads(json)); }

// Turns a help tree into text with two spaces per level, so that a whole tree compares as one
// string. An entry at depth 2 becomes "    Plain -> block:include:Plain"; a group without a topic
// shows its label alone.
std::string flatten(const HelpTreeNode& node, int depth = 0) {
    std::string out = std::string(static_cast<std::size_t>(depth) * 2, ' ') + node.label;
    if (node.topic_id) out += " -> " + *node.topic_id;
    out += "\n";
    for (const HelpTreeNode& child : node.children) out += flatten(child, depth + 1);
    return out;
}

}  // namespace

// QTest runs initTestCase first, then the slots in their order of declaration, then
// cleanupTestCase. A slot ending in _data fills the rows for the slot named without that ending.
// The resource root is built once and shared, so a test that adds a file has to remove it again.
class HelpBuildersTest : public QObject {
    Q_OBJECT

    QTemporaryDir resources_;
    // Held by pointer because it is created after the fixture files are written and is released in
    // cleanupTestCase, while the temporary directory still exists.
    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;

    QString res(const char* relative) const { return resources_.path() + "/" + relative; }

private slots:
    // Builds the shared resource root. Most files stand for one special case that a later row
    // names, so changing a page or template here changes the expected texts below.
    void initTestCase() {
        // The heading is neither on the first line nor free of blanks around it, yet the page
        // title is expected to be the trimmed "Быстрые клавиши".
        put(res("help/ru/app/shortcuts.md"), "Вступление\n  # Быстрые клавиши  \n\nТекст.\n");
        // With a second-level heading only, this page has no title of its own, and the topic id is
        // used instead.
        put(res("help/ru/app/linkid.md"), "Без заголовка первого уровня\n## Раздел\n");
        put(res("help/en/app/shortcuts.md"), "# Keyboard shortcuts\r\n\r\nText.\r\n");
        put(res("help/ru/blocks/_python_api.md"), "# Код блока\n\nСправка по коду.\n\n\n");
        put(res("help/en/blocks/_python_api.md"), "# Block code\n\nThe reference.\n");
        // The blank lines at the end are there to be cut: the tables must follow the description
        // after a single line break. Reading the file by itself keeps them.
        put(res("help/ru/blocks/include/Plain.md"), "# Простой блок\n\nОписание.\n\n  \n");
        // The heading is in Cyrillic capitals, so recognizing it as an inputs table takes a
        // case-insensitive comparison that goes beyond ASCII.
        put(res("help/ru/blocks/include/Tabled.md"),
            "# Со своими таблицами\n\n## ВХОДЫ\n\nсвоя таблица\n");
        // The bytes 0xFF and 0xFE never occur in valid UTF-8, so reading this page has to give no
        // text at all.
        put(res("help/ru/blocks/include/Broken.md"), "# Bad \xff\xfe bytes\n");
        put(res("help/ru/blocks/include/Empty.md"), "");
        // A folder that bears a page's name: the path exists, but there is no text to read from
        // it.
        QDir().mkpath(res("help/ru/blocks/include/Folder.md"));
        // The name Mod exists twice, as this static page and as a stored module. The topic
        // block:custom:Mod uses the page, module:Mod must not.
        put(res("help/ru/blocks/custom/Mod.md"), "# Not for the module page\n");
        put(res("help/secret.md"), "# Outside the language folder\n");
        // The link has an ordinary page name, but its target lies above the "ru" folder. The
        // target is still inside the help root, so a check against that root alone would let it
        // through.
        QVERIFY(QFile::link(res("help/secret.md"), res("help/ru/blocks/include/Escape.md")));
        QDir().mkpath(res("help/ru/blocks/network"));
        // The target is relative to the folder of the link, so it resolves to the Plain page under
        // "ru" and is accepted, unlike the link above.
        QVERIFY(QFile::link("../include/Plain.md", res("help/ru/blocks/network/Plain.md")));

        const QString include = res("block_lib/include");
        put_entry(include, "Plain", py::json_loads(R"({"_block_type": "logic",
                      "inputs": ["enable", "in_1", "Mode"], "outputs": ["out_1"],
                      "alias_inputs": {"in_1": " Вход "}, "input_types": {"enable": "Int", "in_1": ""},
                      "output_types": {"out_1": "Int"},
                      "params": {"time": "50", "Zeta": 5, "alpha": "it\u0027s", "_builtin": "x",
                                 "gate_role": "gate", "note": "  Заметка шаблона ",
                                 "list": [1, "a"], "map": {"a": {"b": null}}, "flag": true,
                                 "ratio": 1.5, "nothing": null}})"));
        // The template has both an input and a parameter, so missing tables on its page can only
        // come from the page's own heading.
        put_entry(include, "Tabled",
                  py::json_loads(R"({"inputs": ["enable"], "params": {"time": "1"}})"));
        // The empty output name is a spacer: it keeps its row in the table, shown as "(spacer)".
        put_entry(include, "Spacer", py::json_loads(R"({"outputs": ["", "out_1"]})"));
        // Hidden parameters only. The parameter heading and table head still appear, without rows,
        // whereas an entry whose only parameter is the note gets no such section.
        put_entry(include, "HiddenOnly",
                  py::json_loads(R"({"params": {"_builtin": "b", "gate_role": "gate"}})"));
        put_entry(include, "NoteOnly", py::json_loads(R"({"params": {"note": "Только заметка"}})"));
        // Wrong JSON types on purpose: text where a list belongs, a number and null among the port
        // names, and a list where the parameters should be a map. The page must still be built
        // from what is usable, here "out_1".
        put_entry(include, "BadShapes",
                  py::json_loads(R"({"inputs": "in_1", "outputs": [1, "out_1", null],
                                     "params": ["x"]})"));
        // The entry lies in the Include folder but has the connection type. The tree lists it by
        // folder, while a node made from it leads to a network topic.
        put_entry(include, "NetThing", py::json_loads(R"({"_block_type": "connection"})"));
        put_entry(include, "Custom_Code", py::json_loads(R"({"_block_type": "custom"})"));
        put_entry(include, "zeta_first", py::json_loads(R"({"inputs": []})"));
        // The code starts with a line break and has blanks at both ends, so that the trimming of
        // the example on the help page shows.
        put_entry(res("block_lib/custom"), "MyCustom",
                  py::json_loads(R"({"_block_type": "custom", "inputs": ["enable", "in_1"],
                                     "params": {"k": "v"},
                                     "code": "\n  ctx.outputs[\u0027out_1\u0027] = 1  \n"})"));

        // The resource root is handed over before the store below is asked for its write folder,
        // so the module is stored under this setup.
        folders_ =
            std::make_unique<orvs_test::IsolatedUserFolders>(resources_.path().toStdString());
        // The notes of these nodes become the sections of the module page. Node "b" stands before
        // "d", yet the page shows both inputs before the parameters, so the order follows the role
        // and not the position. The empty note of "c" gives no section.
        Project inner;
        inner.nodes.push_back(node_from(
            R"({"id": "a", "title": "in", "params": {"module_role": "module_inputs", "note": " Входы модуля "}})"));
        inner.nodes.push_back(node_from(
            R"({"id": "b", "title": "p", "params": {"module_role": "module_params", "note": "Параметры"}})"));
        inner.nodes.push_back(node_from(
            R"({"id": "c", "title": "out", "params": {"module_role": "module_outputs", "note": ""}})"));
        inner.nodes.push_back(node_from(
            R"({"id": "d", "title": "in2", "params": {"module_role": "module_inputs", "note": "Второй"}})"));
        // Written as an archive directly: the module's checks on save do not matter here.
        const FileModuleStore store;
        const QString target =
            QDir(QString::fromStdString(module_store_write_dir(store))).filePath("Mod.morv");
        // The archive holds the manifest, the project and the facade built from that same project,
        // so that the two descriptions of the module agree.
        write_zip_archive(
            target.toStdString(),
            {{"manifest.json", json_file_text(morv_manifest_json("Mod", false))},
             {"project.json", json_file_text(inner.to_dict())},
             {std::string(ZIP_FACADE_JSON), json_file_text(build_module_facade(inner))}});
    }

    // Ends the folder setup explicitly, before the members of the test object are destroyed.
    void cleanupTestCase() { folders_.reset(); }

    // An empty optional in a column means that the topic is not of that kind. Category and name
    // are joined by "|", which none of these names contain, so a colon inside a name stays
    // visible.
    void topics_parse_data() {
        QTest::addColumn<std::string>("topic");
        QTest::addColumn<std::optional<std::string>>("block");
        QTest::addColumn<std::optional<std::string>>("module");
        const std::optional<std::string> none;
        // The lambda fixes the types. Streamed straight into newRow, a text literal would become a
        // QString, which does not match a std::string column.
        const auto row = [](const char* tag, std::string topic, std::optional<std::string> block,
                            std::optional<std::string> module) {
            QTest::newRow(tag) << topic << block << module;
        };
        row("empty", "", none, none);
        row("blank", "  ", none, none);
        row("block prefix only", "block:", none, none);
        row("category without name", "block:include:", none, none);
        // The name is trimmed before the check for emptiness, so three blanks count the same as no
        // name.
        row("blank name", "block:include:   ", none, none);
        row("unknown category", "block:foo:x", none, none);
        // The reference page has no category, so it is not a block topic here, although page_files
        // finds a file for it.
        row("reference page", "block:_python_api", none, none);
        // The prefix is compared with its letter case: "Block:" is no block topic.
        row("capital prefix", "Block:include:and", none, none);
        row("trimmed name", "block:include:  and ", "include|and", none);
        // Only the colon after the category separates. The rest belongs to the name, so
        // "block:custom:a:b" gives the name "a:b".
        row("colon in name", "block:custom:a:b", "custom|a:b", none);
        // Parsing does not judge the name. The path lookup is the step that turns this one down,
        // as the traversal row of page_files_data shows.
        row("traversal name", "block:include:../../x", "include|../../x", none);
        row("long name", "block:network:" + std::string(10000, 'n'),
            "network|" + std::string(10000, 'n'), none);
        row("module prefix only", "module:", none, none);
        row("module", "module: My module ", none, "My module");
    }

    void topics_parse() {
        QFETCH(std::string, topic);
        QFETCH(std::optional<std::string>, block);
        QFETCH(std::optional<std::string>, module);
        const auto parsed = parse_block_topic(topic);
        QCOMPARE(parsed ? std::optional<std::string>(parsed->first + "|" + parsed->second)
                        : std::nullopt,
                 block);
        QCOMPARE(parse_module_topic(topic), module);
    }

    // The expected path is relative to the help root, and an empty optional means that the topic
    // has no page file. A path is no promise that the file exists: "en/app/run_and_debug.md" is
    // never written by this test.
    void page_files_data() {
        QTest::addColumn<std::string>("topic");
        QTest::addColumn<std::string>("language");
        QTest::addColumn<std::optional<std::string>>("relative_path");
        const std::optional<std::string> none;
        const auto row = [](const char* tag, std::string topic, const char* language,
                            std::optional<std::string> path) {
            QTest::newRow(tag) << topic << std::string(language) << path;
        };
        row("shortcuts", "app:shortcuts", "ru", "ru/app/shortcuts.md");
        row("english", "app:run_and_debug", "en", "en/app/run_and_debug.md");
        // A language other than the two known ones uses the Russian folder.
        row("other language reads ru", "app:validation", "de", "ru/app/validation.md");
        row("reference", "block:_python_api", "ru", "ru/blocks/_python_api.md");
        row("block", "block:include: Plain ", "en", "en/blocks/include/Plain.md");
        // With the extension added, ".." becomes "...md", which is a plain file name and does not
        // lead up a folder.
        row("dots only", "block:network:..", "ru", "ru/blocks/network/...md");
        row("traversal", "block:include:../../x", "ru", none);
        row("backslash", "block:custom:a\\b", "ru", none);
        // The length is given because the constructor for plain text would stop at the NUL and
        // leave the harmless "block:include:a". The 17 characters are 14 for the prefix, then "a",
        // NUL and "b".
        row("NUL", std::string("block:include:a\0b", 17), "ru", none);
        row("link out of the folder", "block:include:Escape", "ru", none);
        // The result names the link itself and not the file it points to under include.
        row("link inside the folder", "block:network:Plain", "ru", "ru/blocks/network/Plain.md");
        row("module", "module:Mod", "ru", none);
        row("unknown", "foo", "ru", none);
        // Blanks around an application topic are not removed at this level, in contrast to the
        // blanks around a block's name.
        row("untrimmed app topic", " app:shortcuts", "ru", none);
    }

    void page_files() {
        QFETCH(std::string, topic);
        QFETCH(std::string, language);
        QFETCH(std::optional<std::string>, relative_path);
        const std::optional<std::string> path = topic_markdown_path(language, topic);
        // The root and the slash after it are cut off, because the temporary folder has a
        // different name on each run.
        QCOMPARE(path ? std::optional<std::string>(path->substr(repo_help_root().size() + 1))
                      : std::nullopt,
                 relative_path);
    }

    // The rows keep two results apart: an empty file gives an empty text, while a folder, a
    // missing file or invalid UTF-8 gives no text.
    void reading_pages_data() {
        QTest::addColumn<std::string>("relative_path");
        QTest::addColumn<std::optional<std::string>>("text");
        QTest::newRow("CRLF made LF")
            << std::string("en/app/shortcuts.md")
            << std::optional<std::string>("# Keyboard shortcuts\n\nText.\n");
        QTest::newRow("through a link")
            << std::string("ru/blocks/network/Plain.md")
            << std::optional<std::string>("# Простой блок\n\nОписание.\n\n  \n");
        QTest::newRow("empty file")
            << std::string("ru/blocks/include/Empty.md") << std::optional<std::string>("");
        QTest::newRow("not UTF-8")
            << std::string("ru/blocks/include/Broken.md") << std::optional<std::string>();
        QTest::newRow("folder") << std::string("ru/blocks/include/Folder.md")
                                << std::optional<std::string>();
        QTest::newRow("missing") << std::string("ru/blocks/include/Nope.md")
                                 << std::optional<std::string>();
    }

    void reading_pages() {
        QFETCH(std::string, relative_path);
        QFETCH(std::optional<std::string>, text);
        QCOMPARE(read_markdown_file(repo_help_root() + "/" + relative_path), text);
    }

    // The expected trees are in the form that flatten writes. Labels do not come from the page
    // files: LinkID is listed under that name though its page has no main heading, and the
    // workspace topic is listed though it has no page.
    void tree_data() {
        QTest::addColumn<std::string>("language");
        QTest::addColumn<std::string>("expected");
        // Block names are the same in both languages, so the two rows share this list. It follows
        // the entry files of the fixture.
        const std::string include =
            "    BadShapes -> block:include:BadShapes\n"
            "    Custom_Code -> block:include:Custom_Code\n"
            "    HiddenOnly -> block:include:HiddenOnly\n"
            "    NetThing -> block:include:NetThing\n"
            "    NoteOnly -> block:include:NoteOnly\n"
            "    Plain -> block:include:Plain\n"
            "    Spacer -> block:include:Spacer\n"
            "    Tabled -> block:include:Tabled\n"
            "    zeta_first -> block:include:zeta_first\n";
        // The fixture writes no network entries, and its page network/Plain.md adds no line: a
        // page alone does not make a tree entry. The order ignores letter case, as "relay_orvic"
        // before "SSH_Client" shows; in byte order the capitals would come first.
        const std::string network =
            "    COM_Connect -> block:network:COM_Connect\n"
            "    ir_orvic -> block:network:ir_orvic\n"
            "    relay_orvic -> block:network:relay_orvic\n"
            "    SSH_Client -> block:network:SSH_Client\n"
            "    TCP_Client -> block:network:TCP_Client\n"
            "    TCP_Server -> block:network:TCP_Server\n"
            "    UDP_Client -> block:network:UDP_Client\n"
            "    WebSocket_Client -> block:network:WebSocket_Client\n"
            "    WebSocket_Server -> block:network:WebSocket_Server\n";
        // The stored module appears twice, under Custom as a block topic and under Modules as a
        // module topic, and the two lead to different pages.
        QTest::newRow("ru") << std::string("ru")
                            << "Справка ORVS-L\n"
                               "  Быстрые клавиши -> app:shortcuts\n"
                               "  LinkID -> app:linkid\n"
                               "  Приложение\n"
                               "    Рабочая область -> app:workspace\n"
                               "    Запуск и отладка -> app:run_and_debug\n"
                               "    Проверка схемы -> app:validation\n"
                               "  Networks (подключения)\n" +
                                   network + "  Include (встроенные)\n" + include +
                                   "  Custom (пользовательские)\n"
                                   "    Mod -> block:custom:Mod\n"
                                   "    MyCustom -> block:custom:MyCustom\n"
                                   "  Modules (модули)\n"
                                   "    Mod -> module:Mod\n";
        QTest::newRow("en") << std::string("en")
                            << "ORVS-L Help\n"
                               "  Keyboard shortcuts -> app:shortcuts\n"
                               "  LinkID -> app:linkid\n"
                               "  Application\n"
                               "    Workspace -> app:workspace\n"
                               "    Run and debug -> app:run_and_debug\n"
                               "    Validation -> app:validation\n"
                               "  Networks (connections)\n" +
                                   network + "  Include (built-in)\n" + include +
                                   "  Custom (user)\n"
                                   "    Mod -> block:custom:Mod\n"
                                   "    MyCustom -> block:custom:MyCustom\n"
                                   "  Modules\n"
                                   "    Mod -> module:Mod\n";
    }

    void tree() {
        QFETCH(std::string, language);
        QFETCH(std::string, expected);
        // The whole tree is compared at once, and on a mismatch the message holds the actual tree,
        // ready to be compared with the expected text.
        const std::string actual = flatten(build_help_tree(language));
        QVERIFY2(actual == expected, actual.c_str());
    }

    // Whole pages where every part counts: the static and the generated head, both tables with
    // their defaults and descriptions, and the notes.
    void whole_pages_data() {
        QTest::addColumn<std::string>("topic");
        QTest::addColumn<std::string>("language");
        QTest::addColumn<std::string>("title");
        QTest::addColumn<std::string>("markdown");
        // Ports keep the order of the template, while parameters are sorted without regard to
        // letter case: "Zeta" comes last, where byte order would put it first. Defaults are
        // written as Python literals, so the text "50" prints as '50', the number as 5, and true
        // and null as True and None.
        const std::string ru_tables =
            "## Входы\n\n"
            "| Порт | Псевдоним | Тип | Описание |\n| --- | --- | --- | --- |\n"
            "| `enable` | — | Int | " +
            ENABLE_RU +
            " |\n"
            "| `in_1` | Вход | Any | Вход данных **1** (логика блока `Plain`). |\n"
            "| `Mode` | — | Any | — |\n\n"
            "## Выходы\n\n"
            "| Порт | Псевдоним | Тип | Описание |\n| --- | --- | --- | --- |\n"
            "| `out_1` | — | Int | Выход данных **1** (результат блока `Plain`). |\n"
            "\n"
            "## Параметры\n\n"
            "| Имя | По умолчанию | Описание |\n| --- | --- | --- |\n"
            "| `alpha` | \"it's\" | Параметр `alpha` блока `Plain`. |\n"
            "| `flag` | True | Параметр `flag` блока `Plain`. |\n"
            "| `list` | [1, 'a'] | Параметр `list` блока `Plain`. |\n"
            "| `map` | {'a': {'b': None}} | Параметр `map` блока `Plain`. |\n"
            "| `nothing` | None | Параметр `nothing` блока `Plain`. |\n"
            "| `ratio` | 1.5 | Параметр `ratio` блока `Plain`. |\n"
            "| `time` | '50' | " +
            TIME_RU +
            " |\n"
            "| `Zeta` | 5 | Параметр `Zeta` блока `Plain`. |\n"
            "\n"
            "## Заметки\n\nЗаметка шаблона\n";
        // The static page supplies the head, so there is no line with the block type. Its trailing
        // blank lines are reduced to one line break before the tables.
        QTest::newRow("static page and tables")
            << std::string("block:include:Plain") << std::string("ru")
            << std::string("Простой блок") << "# Простой блок\n\nОписание.\n" + ru_tables;
        // Plain has no English page file, and the Russian one does not stand in for it: the head
        // is generated. The alias and the note come from the template and stay untranslated.
        QTest::newRow("generated page, English")
            << std::string("block:include:Plain") << std::string("en") << std::string("Plain")
            << "# Plain\n\nBuilt-in block type: **logic**.\n\n"
               "## Inputs\n\n"
               "| Port | Alias | Type | Description |\n| --- | --- | --- | --- |\n"
               "| `enable` | — | Int | " +
                   ENABLE_EN +
                   " |\n"
                   "| `in_1` | Вход | Any | Data input **1** (logic of `Plain`). |\n"
                   "| `Mode` | — | Any | — |\n\n"
                   "## Outputs\n\n"
                   "| Port | Alias | Type | Description |\n| --- | --- | --- | --- |\n"
                   "| `out_1` | — | Int | Data output **1** (result of `Plain`). |\n"
                   "\n"
                   "## Parameters\n\n"
                   "| Name | Default | Description |\n| --- | --- | --- |\n"
                   "| `alpha` | \"it's\" | Parameter `alpha` of block `Plain`. |\n"
                   "| `flag` | True | Parameter `flag` of block `Plain`. |\n"
                   "| `list` | [1, 'a'] | Parameter `list` of block `Plain`. |\n"
                   "| `map` | {'a': {'b': None}} | Parameter `map` of block `Plain`. |\n"
                   "| `nothing` | None | Parameter `nothing` of block `Plain`. |\n"
                   "| `ratio` | 1.5 | Parameter `ratio` of block `Plain`. |\n"
                   "| `time` | '50' | " +
                   TIME_EN +
                   " |\n"
                   "| `Zeta` | 5 | Parameter `Zeta` of block `Plain`. |\n"
                   "\n"
                   "## Notes\n\nЗаметка шаблона\n";
        // A blank topic opens the shortcuts page. The text is passed on unchanged, including the
        // line before the heading, and only the title is trimmed.
        QTest::newRow("blank topic is the shortcuts page")
            << std::string("  ") << std::string("ru") << std::string("Быстрые клавиши")
            << std::string("Вступление\n  # Быстрые клавиши  \n\nТекст.\n");
        QTest::newRow("static page without a heading")
            << std::string("app:linkid") << std::string("ru") << std::string("app:linkid")
            << std::string("Без заголовка первого уровня\n## Раздел\n");
        // The topic is trimmed before it becomes the heading and the title. This fallback text
        // ends without a line break.
        QTest::newRow("unknown topic")
            << std::string(" foo ") << std::string("ru") << std::string("foo")
            << std::string("# foo\n\nСтраница справки не найдена.");
        QTest::newRow("missing application page, English")
            << std::string("app:workspace") << std::string("en") << std::string("app:workspace")
            << std::string("# app:workspace\n\nNo help page found.");
        // Each non-empty note becomes a section headed by its role, so two input nodes give two
        // sections with the same heading. The block page custom/Mod.md must not show up here.
        QTest::newRow("module page, never from a file")
            << std::string("module:Mod") << std::string("ru") << std::string("Mod")
            << std::string(
                   "# Mod\n\nПользовательский модуль (`.morv`) на схеме.\n\n"
                   "## module_inputs\n\nВходы модуля\n\n"
                   "## module_inputs\n\nВторой\n\n"
                   "## module_params\n\nПараметры\n");
        // A module that is not in the store still gets a page: its name and the general sentence,
        // without sections.
        QTest::newRow("module that is not stored")
            << std::string("module:Gone") << std::string("en") << std::string("Gone")
            << std::string("# Gone\n\nUser module (`.morv`) on the canvas.\n");
        // The template names no block type, so the page says "logic". The inputs heading and table
        // head are written even without ports, but the parameter section is left out.
        QTest::newRow("spacer and no parameters")
            << std::string("block:include:Spacer") << std::string("en") << std::string("Spacer")
            << std::string(
                   "# Spacer\n\nBuilt-in block type: **logic**.\n\n"
                   "## Inputs\n\n| Port | Alias | Type | Description |\n| --- | --- | --- | --- "
                   "|\n\n"
                   "## Outputs\n\n| Port | Alias | Type | Description |\n| --- | --- | --- | --- "
                   "|\n"
                   "| (spacer) | — | Any | — |\n"
                   "| `out_1` | — | Any | Data output **1** (result of `Spacer`). |\n");
        // The missing entry gives a generated page with two empty tables instead of an error. The
        // language "de" falls back to the Russian texts, and the name is shown as text without
        // being used as a path.
        QTest::newRow("entry that does not exist")
            << std::string("block:include:../../x") << std::string("de") << std::string("../../x")
            << std::string(
                   "# ../../x\n\nТип блока: **logic**.\n\n"
                   "## Входы\n\n| Порт | Псевдоним | Тип | Описание |\n| --- | --- | --- | --- "
                   "|\n\n"
                   "## Выходы\n\n| Порт | Псевдоним | Тип | Описание |\n| --- | --- | --- | --- "
                   "|\n");
        // On a custom page the enable port alone keeps a description; "in_1" and "k" get a dash.
        // The enable type is Any, because the template sets no input types. The code reference
        // follows after a rule, then the entry's own code, trimmed and put in a Python fence.
        QTest::newRow("custom entry: no descriptions, reference and example")
            << std::string("block:custom:MyCustom") << std::string("en") << std::string("MyCustom")
            << "# MyCustom\n\nBuilt-in block type: **custom**.\n\n"
               "## Inputs\n\n| Port | Alias | Type | Description |\n| --- | --- | --- | --- |\n"
               "| `enable` | — | Any | " +
                   ENABLE_EN +
                   " |\n"
                   "| `in_1` | — | Any | — |\n\n"
                   "## Outputs\n\n| Port | Alias | Type | Description |\n| --- | --- | --- | --- "
                   "|\n\n"
                   "## Parameters\n\n| Name | Default | Description |\n| --- | --- | --- |\n"
                   "| `k` | 'v' | — |\n\n"
                   "\n---\n# Block code\n\nThe reference.\n"
                   "## Example code\n\n```python\nctx.outputs['out_1'] = 1\n```\n";
    }

    void whole_pages() {
        QFETCH(std::string, topic);
        QFETCH(std::string, language);
        QFETCH(std::string, title);
        QFETCH(std::string, markdown);
        // No context node is given here, so the notes on these pages come from the template or the
        // stored module.
        const HelpPage page = build_help_page(topic, language);
        QCOMPARE(page.markdown, markdown);
        QCOMPARE(page.title, title);
    }

    // What one part of a page does, shown by text that must or must not be there.
    void page_parts_data() {
        QTest::addColumn<std::string>("topic");
        QTest::addColumn<std::string>("context_note");
        QTest::addColumn<std::string>("present");
        QTest::addColumn<std::string>("absent");
        // An empty "absent" text means that the row has nothing to rule out.
        const auto row = [](const char* tag, const char* topic, std::string note,
                            std::string present, std::string absent) {
            QTest::newRow(tag) << std::string(topic) << note << present << absent;
        };
        // The page's own heading replaces both generated tables; "| Port |" in its Russian form
        // would show that a generated one slipped in.
        row("own tables in any letter case", "block:include:Tabled", "",
            "# Со своими таблицами\n\n## ВХОДЫ\n\nсвоя таблица", "| Порт |");
        row("own tables leave out the parameters too", "block:include:Tabled", "", "своя таблица",
            "## Параметры");
        // The context note is trimmed before it is compared with the template's note, so the same
        // text appears once. The absent text is what a repetition would look like.
        row("context note equal to the template note", "block:include:Plain", " Заметка шаблона ",
            "## Заметки\n\nЗаметка шаблона\n", "Заметка шаблона\n\nЗаметка");
        // Different notes are both kept, the template's first, with a blank line between them.
        row("context note after the template note", "block:include:Plain", "Моя заметка",
            "## Заметки\n\nЗаметка шаблона\n\nМоя заметка\n", "");
        row("context note alone", "block:include:Spacer", " Моя заметка ",
            "## Заметки\n\nМоя заметка\n", "");
        row("hidden parameters only", "block:include:HiddenOnly", "",
            "## Параметры\n\n| Имя | По умолчанию | Описание |\n| --- | --- | --- |\n",
            "`_builtin`");
        row("note as the only parameter", "block:include:NoteOnly", "",
            "## Заметки\n\nТолько заметка\n", "## Параметры");
        // The number 1 among the outputs must not be turned into a port named `1`, while the valid
        // name beside it still gets its row.
        row("ports that are no list or no text", "block:include:BadShapes", "",
            "| `out_1` | — | Any |", "`1`");
        row("parameters that are no map", "block:include:BadShapes", "", "## Выходы",
            "## Параметры");
        // The static page of the same name is found for this topic, and the generated tables
        // follow directly after it.
        row("reference after a stored module under Custom", "block:custom:Mod", "",
            "# Not for the module page\n## Входы", "");
        row("reference after the static page", "block:custom:Mod", "",
            "\n---\n# Код блока\n\nСправка по коду.", "");
        // The entry has the custom type but no code in its template, so the heading for example
        // code must be missing.
        row("reference on Custom_Code of Include", "block:include:Custom_Code", "",
            "Тип блока: **custom**.", "## Пример кода");
        // The absent text is a rule on a line of its own. The dashes in the table heads do not
        // match it, since they stand between bars.
        row("no reference on other Include entries", "block:include:Plain", "", "## Заметки",
            "\n---\n");
        // The note is 1 << 20, or 1048576, characters long and has to appear whole, with its line
        // break after it.
        row("a megabyte of note", "block:include:Spacer", std::string(1 << 20, 'n'),
            "## Заметки\n\n" + std::string(1 << 20, 'n') + "\n", "");
    }

    void page_parts() {
        QFETCH(std::string, topic);
        QFETCH(std::string, context_note);
        QFETCH(std::string, present);
        QFETCH(std::string, absent);
        // A context node is passed in every row, also with an empty note, which must then add
        // nothing to the page. Its title "Other" differs from the topics, as the topic decides
        // which page is built.
        Node context = node_from(R"({"id": "ctx", "title": "Other"})");
        context.params["note"] = context_note;
        const std::string markdown = build_help_page(topic, "ru", &context).markdown;
        // The message is cut to 2000 bytes, because one of the pages is over a megabyte long.
        QVERIFY2(markdown.find(present) != std::string::npos, markdown.substr(0, 2000).c_str());
        // Searching for an empty text finds it at position 0, so without this condition rows that
        // leave the column empty would fail.
        if (!absent.empty()) QVERIFY(markdown.find(absent) == std::string::npos);
    }

    // Pages and trees have been built before this point, so finding the entry now shows that an
    // earlier listing is not reused after the folder changes.
    void a_new_entry_shows_at_once() {
        put_entry(res("block_lib/include"), "LateEntry", py::json_loads(R"({"inputs": ["in_9"]})"));
        const std::string markdown = build_help_page("block:include:LateEntry", "en").markdown;
        QVERIFY(markdown.find("| `in_9` |") != std::string::npos);
        QVERIFY(flatten(build_help_tree("en")).find("LateEntry -> block:include:LateEntry") !=
                std::string::npos);
        // The removal restores the shared fixture for the tests that follow.
        QVERIFY(QFile::remove(res("block_lib/include/LateEntry.oblib")));
    }

    // The rows run from the strongest hint to the weakest: a module name, a library entry found by
    // source or title, then the block type together with the title.
    void topic_of_a_node_data() {
        QTest::addColumn<std::string>("node_json");
        QTest::addColumn<std::string>("topic");
        const auto row = [](const char* tag, const char* json, const char* topic) {
            QTest::newRow(tag) << std::string(json) << std::string(topic);
        };
        // The title "Plain" also names an Include entry, but the module name wins over it.
        row("module instance",
            R"({"block_type": "module", "title": "Plain", "params": {"module_name": "Mod"}})",
            "module:Mod");
        // The block type says logic, yet the name of a stored module is enough to lead to the
        // module page.
        row("stored module by name",
            R"({"block_type": "logic", "title": "x1", "params": {"module_name": "Mod"}})",
            "module:Mod");
        // The number after the last underscore marks a copy on the canvas. "Plain_2" matches no
        // entry, "Plain" does.
        row("include entry by title", R"({"title": "Plain_2"})", "block:include:Plain");
        row("include entry by source", R"({"title": "q", "library_source_id": "Spacer"})",
            "block:include:Spacer");
        // The type of the template decides the category here, not the Include folder in which the
        // entry lies.
        row("connection template", R"({"title": "NetThing"})", "block:network:NetThing");
        row("network name", R"({"title": "TCP_Client_3"})", "block:network:TCP_Client");
        row("network file entry", R"({"title": "relay_orvic"})", "block:network:relay_orvic");
        row("custom entry", R"({"title": "MyCustom"})", "block:custom:MyCustom");
        // The source id "Mod" is listed under Custom as well, but a node made from it leads to the
        // module topic.
        row("stored module as a source",
            R"({"title": "q", "library_source_id": "Mod", "block_type": "logic"})", "module:Mod");
        // The title is blank once trimmed, so a fixed entry stands in for the missing name. The
        // custom row with an empty title works the same way with Custom_Code.
        row("connection without entry", R"({"title": "  ", "block_type": "connection"})",
            "block:network:TCP_Client");
        row("connection with a title", R"({"title": "Link A", "block_type": "connection"})",
            "block:network:Link A");
        row("custom without entry", R"({"title": "", "block_type": "custom"})",
            "block:custom:Custom_Code");
        row("custom with a title", R"({"title": " Mine ", "block_type": "custom"})",
            "block:custom:Mine");
        // Without a module name there is no module page to point to, so the node is treated like
        // an Include block and its title is used.
        row("module without a name", R"({"title": "Shell", "block_type": "module"})",
            "block:include:Shell");
        row("logic with a title", R"({"title": "Thing", "block_type": "logic"})",
            "block:include:Thing");
        // With no title left, the block type itself becomes the name, which gives
        // "block:include:init".
        row("logic without a title", R"({"title": "", "block_type": "init"})",
            "block:include:init");
    }

    void topic_of_a_node() {
        QFETCH(std::string, node_json);
        QFETCH(std::string, topic);
        Json d = py::json_loads(node_json);
        // The id has no influence on the topic, so it is added here and the rows show only the
        // fields that matter.
        d["id"] = "n1";
        QCOMPARE(help_topic_for_node(Node::from_dict(d)), topic);
    }

    // The messages are searched for quoted node titles, and the first match gives the topic of
    // that node. Without a match the result is the general validation page.
    void topic_of_a_validation_data() {
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("warnings");
        QTest::addColumn<std::string>("topic");
        // The warning made by the test quotes 'Plain_2', a real title, so the general page here
        // shows that warnings are not searched.
        QTest::newRow("no errors, warnings ignored")
            << QStringList{} << 1 << std::string("app:validation");
        // Two texts are quoted. 'out_1' is no node title and is passed over, then 'Plain_2'
        // matches and loses its number.
        QTest::newRow("first quoted text is no title")
            << QStringList{"Связь l1: порт выхода 'out_1' отсутствует у блока 'Plain_2'."} << 0
            << std::string("block:include:Plain");
        QTest::newRow("two titles: the first decides")
            << QStringList{"'MyCustom' и 'Plain_2'"} << 0 << std::string("block:custom:MyCustom");
        // The first message quotes nothing. In the second the blanks inside the quotes are
        // trimmed, so " Spacer_1 " matches the node and leads to Spacer.
        QTest::newRow("later errors are read too") << QStringList{"ничего", "блок ' Spacer_1 '"}
                                                   << 0 << std::string("block:include:Spacer");
        // Nodes 4 and 5 share this title. The earlier one is a logic block and would give
        // block:include:Twin; the later custom one decides.
        QTest::newRow("later node with the same title wins")
            << QStringList{"'Twin'"} << 0 << std::string("block:custom:Twin");
        // The empty pair yields no title, and its second quote then opens the next text: "
        // Plain_2" up to the last quote, trimmed to "Plain_2".
        QTest::newRow("empty quotes skipped")
            << QStringList{"'' Plain_2'"} << 0 << std::string("block:include:Plain");
        // Only straight single quotes mark a title; with other quotation marks the name is not
        // found.
        QTest::newRow("no title quoted")
            << QStringList{"«Plain_2»"} << 0 << std::string("app:validation");
    }

    void topic_of_a_validation() {
        QFETCH(QStringList, errors);
        QFETCH(int, warnings);
        QFETCH(std::string, topic);
        // The same five nodes serve all rows. Their order matters for the two named Twin.
        Project project;
        project.nodes.push_back(node_from(R"({"id": "1", "title": "Plain_2"})"));
        project.nodes.push_back(node_from(R"({"id": "2", "title": "MyCustom"})"));
        project.nodes.push_back(node_from(R"({"id": "3", "title": "Spacer_1"})"));
        project.nodes.push_back(
            node_from(R"({"id": "4", "title": "Twin", "block_type": "logic"})"));
        project.nodes.push_back(
            node_from(R"({"id": "5", "title": "Twin", "block_type": "custom"})"));
        ValidationResult result;
        for (const QString& message : errors)
            result.errors.push_back({"error", message.toStdString()});
        for (int i = 0; i < warnings; ++i) result.warnings.push_back({"warning", "'Plain_2'"});
        QCOMPARE(help_topic_for_validation(project, result), topic);
    }

    // An empty expected text means that the port has no description, which the page shows as a
    // dash. The rows also fix which source wins: panel numbers, block rows, common rows, then
    // sentences built from the port's name.
    void port_descriptions_data() {
        QTest::addColumn<std::string>("port");
        QTest::addColumn<std::string>("block");
        QTest::addColumn<std::string>("category");
        QTest::addColumn<std::string>("language");
        QTest::addColumn<std::string>("text");
        const auto row = [](const char* tag, const char* port, const char* block,
                            const char* category, const char* language, std::string text) {
            QTest::newRow(tag) << std::string(port) << std::string(block) << std::string(category)
                               << std::string(language) << text;
        };
        row("panel LinkID before the tables", "in_501", "ORV_V", "include", "en",
            "Data to send to panel with **LinkID 501**.");
        row("panel LinkID 1", "in_1", "ORV_V", "network", "ru",
            "Данные для отправки на панель с **LinkID 1**.");
        // The number is carried over as text: "007" must not turn into 7.
        row("panel LinkID keeps zeros", "out_007", "ORV_V", "include", "en",
            "Data received from panel with **LinkID 007**.");
        row("panel LinkID after an underscore", "in__5", "ORV_V", "include", "en",
            "Data to send to panel with **LinkID 5**.");
        // The direction is reversed for this block: its inputs carry values from the panel, while
        // the "in_" ports of ORV_V carry values to it.
        row("panel gate input", "in_3", "ORV_V_gate", "include", "ru",
            "Значение с панели (**LinkID 3**) → в логику схемы.");
        row("panel gate output", "out_3", "ORV_V_gate", "include", "en",
            "Value from canvas logic → to panel (**LinkID 3**).");
        row("panel table row", "clients", "ORV_V", "include", "en",
            "Number of connected clients/panels.");
        // The port name is trimmed first. On custom pages this is the one port described; the next
        // two rows get nothing, even for a port known elsewhere.
        row("custom page enable", " enable ", "Mine", "custom", "en", ENABLE_EN);
        row("custom page other port", "in_1", "Custom_Code", "custom", "en", "");
        row("custom page common port", "tx", "Mine", "custom", "ru", "");
        // The block's own row comes before the numbered sentence, which would otherwise read "Data
        // output **1** (result of `and`)".
        row("block table row", "out_1", "and", "include", "en",
            "**1** when all `in_N` inputs are true; else **0**.");
        row("block table by name on a network page", "out_1", "Gate", "network", "en",
            "Copy of `in_1` when block is active (`enable`=1).");
        row("common status", "status", "TCP_Client", "network", "ru",
            "Состояние соединения: **1** — OK, **0** — нет связи или ошибка.");
        row("enable with blanks", " enable ", "Foo", "include", "ru", ENABLE_RU);
        // Port names are compared with their letter case, and "Enable" fits none of the name
        // patterns either.
        row("Enable is another name", "Enable", "Foo", "include", "en", "");
        row("numbered input", "in_7", "Foo", "include", "en", "Data input **7** (logic of `Foo`).");
        row("numbered output", "out_2", "Foo", "include", "ru",
            "Выход данных **2** (результат блока `Foo`).");
        // The part after "in_" is not a number, so the sentence quotes the whole port name instead
        // of counting it.
        row("named input", "in_x", "Foo", "include", "en", "Input `in_x` — part of `Foo` logic.");
        row("output without underscore", "output", "Foo", "include", "en",
            "Output `output` — result of `Foo`.");
        row("step output", "st_3", "Foo", "include", "ru",
            "Выход `st_3` — результат работы блока `Foo`.");
        row("pad output", "pad_2", "Foo", "include", "en", "Output `pad_2` — result of `Foo`.");
        row("unknown include port", "foo", "Foo", "include", "en", "");
        row("relay command", "relay1_set", "relay_x", "network", "en",
            "Relay command: **1** = on, **0** = off.");
        row("relay feedback", "relay2_fb", "relay_x", "network", "ru",
            "Обратная связь состояния реле.");
        row("IR pulse", "pulse", "ir_x", "network", "en", "Trigger pulse for IR transmission.");
        // Same port and block as in the relay command row, but on an Include page: the relay texts
        // depend on the category too.
        row("relay only on network pages", "relay1_set", "relay_x", "include", "en", "");
        // The reverse case: the sentence for numbered ports is not used on network pages.
        row("numbered port only on include pages", "in_7", "Foo", "network", "en", "");
        row("other language is Russian", "clients", "ORV_V", "de", "de",
            "Число подключённых клиентов/панелей.");
        row("blank port", "  ", "ORV_V", "include", "en", "");
    }

    void port_descriptions() {
        QFETCH(std::string, port);
        QFETCH(std::string, block);
        QFETCH(std::string, category);
        QFETCH(std::string, language);
        QFETCH(std::string, text);
        QCOMPARE(describe_port(port, block, category, language), text);
    }

    // The order of sources is the block's own row, then the common row, then a general sentence
    // for network and Include pages. An empty text again means no description.
    void param_descriptions_data() {
        QTest::addColumn<std::string>("key");
        QTest::addColumn<std::string>("block");
        QTest::addColumn<std::string>("category");
        QTest::addColumn<std::string>("language");
        QTest::addColumn<std::string>("text");
        const auto row = [](const char* tag, const char* key, const char* block,
                            const char* category, const char* language, std::string text) {
            QTest::newRow(tag) << std::string(key) << std::string(block) << std::string(category)
                               << std::string(language) << text;
        };
        // Keys are looked up exactly as written. This one has its own row for the block, while
        // "time_pulse" two rows further down gets just the general sentence.
        row("block row", "time_pukse", "repeat", "include", "en",
            "Duration of `out=1` pulse (ms).");
        row("block row before the common one", "connection_type", "ORV_V", "include", "ru",
            "Сервер WebSocket ORV-V (`vorv_websocket_server`).");
        row("common row", " parity ", "COM_Connect", "network", "en",
            "UART parity: `N` = none, `E` = even, `O` = odd.");
        row("the spelling counts", "time_pulse", "repeat", "include", "en",
            "Parameter `time_pulse` of block `repeat`.");
        // The network sentence names the parameter alone; the Include sentence in the next row
        // also names the block.
        row("network fallback", "foo", "TCP_Client", "network", "ru",
            "Параметр подключения `foo`.");
        row("include fallback", "foo", "Bar", "include", "en", "Parameter `foo` of block `Bar`.");
        // Keys with a leading underscore get no text, not even the general sentence, on Include
        // and network pages alike.
        row("underscore key", "_builtin", "Bar", "include", "en", "");
        row("underscore key on a network page", "_x", "TCP_Client", "network", "en", "");
        // These three keys are excluded by name and not by a prefix, so the general sentence must
        // not appear for them.
        row("note", "note", "Bar", "include", "en", "");
        row("gate role", "gate_role", "Gate", "include", "en", "");
        row("module role", "module_role", "module_inputs", "network", "ru", "");
        // "time" has a common text, as the Plain page shows, but custom pages describe no
        // parameters.
        row("custom page", "time", "Mine", "custom", "en", "");
        // The general sentence exists for known categories only; with another one an unknown key
        // stays without text.
        row("other category", "foo", "Bar", "other", "en", "");
        row("blank key", " ", "Bar", "include", "en", "");
    }

    void param_descriptions() {
        QFETCH(std::string, key);
        QFETCH(std::string, block);
        QFETCH(std::string, category);
        QFETCH(std::string, language);
        QFETCH(std::string, text);
        QCOMPARE(describe_param(key, block, category, language), text);
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included after it, or linking would fail.
ORVS_QTEST_MAIN(HelpBuildersTest, false)
#include "test_help_builders.moc"
