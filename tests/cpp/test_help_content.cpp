// The shipped help pages and description tables against the shipped block library: every page
// exists in both languages and reads as a page, each language stays in its alphabet, and every
// port and parameter of the library has its two descriptions.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "help/content.hpp"
#include "help/descriptions.hpp"
#include "help/paths.hpp"
#include "help/topics.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/pytext.hpp"
#include "qt_test_support.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"

using namespace orvs;

// The data tables below have std::string columns; QTest stores each cell through the meta-type
// system, which has to know the type.
Q_DECLARE_METATYPE(std::string)

namespace {

// Decodes as UTF-8, so a Cyrillic letter becomes one QChar and can be classified by script.
QString q(const std::string& text) { return QString::fromStdString(text); }

// The prose of a page: code blocks, code spans and addresses taken out.
QString prose(QString text) {
    // Fenced blocks go first: the span pattern below would otherwise pair up the backticks of the
    // fences and leave the code between them in place. The match is non-greedy, so prose between
    // two blocks survives, and the dot has to match newlines because a block runs over several
    // lines.
    text.remove(QRegularExpression(QStringLiteral("```.*?```"),
                                   QRegularExpression::DotMatchesEverythingOption));
    // A span may not cross a newline, so an unpaired backtick cannot swallow the lines after it.
    text.remove(QRegularExpression(QStringLiteral("`[^`\\n]*`")));
    // Takes everything up to the next white space, a closing bracket or full stop included. Only
    // schemes followed by two slashes match, so a mailto address stays in the prose.
    text.remove(QRegularExpression(QStringLiteral("\\b\\w+://\\S+")));
    return text;
}

// English prose may show Russian only as quoted interface texts.
QString without_quotes(QString text) {
    // Each of the three quote styles has to close on its own line. An unpaired quote removes
    // nothing, and the Russian after it is then counted. With a proper pair, `Press "Пуск" now`
    // keeps only the English words.
    text.remove(QRegularExpression(QStringLiteral("\"[^\"\\n]*\"")));
    text.remove(QRegularExpression(QStringLiteral("«[^»\\n]*»")));
    text.remove(QRegularExpression(QStringLiteral("“[^”\\n]*”")));
    return text;
}

// Counts the letters of one of two scripts: Cyrillic when the flag is set, Latin when it is not.
// Digits and punctuation are skipped, so "F1 — справка" gives 7 Cyrillic and 1 Latin.
int count_letters(const QString& text, bool cyrillic) {
    int count = 0;
    for (const QChar c : text) {
        if (!c.isLetter()) continue;
        const bool is_cyrillic = c.script() == QChar::Script_Cyrillic;
        // With the flag set, the first comparison decides alone. Without it, being "not Cyrillic"
        // is not enough: a Greek letter, for instance, must not be counted as Latin.
        if (is_cyrillic == cyrillic && (cyrillic || c.script() == QChar::Script_Latin)) ++count;
    }
    return count;
}

// One file that has to exist in every language. An empty topic makes the page test skip the checks
// that only apply to blocks.
struct PageFile {
    std::string relative;  // inside the language folder
    std::string topic;     // the block topic it belongs to, or empty
};

// Tells whether the array under the key holds the port. A missing key or a value that is not an
// array counts as "not listed", so a template without outputs needs no special case in the caller.
bool lists(const Json& templ, const char* key, const Json& port) {
    const auto it = templ.find(key);
    return it != templ.end() && it->is_array() &&
           std::find(it->begin(), it->end(), port) != it->end();
}

// Derives the list from the topic table and the loaded library, so a new topic or library entry
// demands its page without a change here. The library must be loaded before the call.
std::vector<PageFile> required_pages() {
    std::vector<PageFile> pages;
    for (const auto& [topic, slug] : APP_TOPIC_SLUGS)
        pages.push_back({"app/" + std::string(slug) + ".md", ""});
    pages.push_back({"blocks/_python_api.md", ""});
    const auto caches = library_template_caches();
    for (const std::string& name : library_network_block_names()) {
        pages.push_back({"blocks/network/" + name + ".md", block_network_topic(name)});
    }
    for (const auto& [name, templ] : caches->INCLUDE_LIBRARY_TEMPLATES) {
        pages.push_back({"blocks/include/" + name + ".md", block_include_topic(name)});
        // An entry of type "connection" has two topics and therefore gives two rows, one under
        // blocks/include and one under blocks/network. An entry without the type reads as an empty
        // string and gives one.
        if (py::text_form(templ.value("_block_type", Json(""))) == "connection") {
            pages.push_back({"blocks/network/" + name + ".md", block_network_topic(name)});
        }
    }
    return pages;
}

}  // namespace

// QTest runs the private slots in the order they are declared, after initTestCase. A slot whose
// name ends in _data supplies the rows for the slot with the rest of the name, which then runs
// once per row.
class HelpContentTest : public QObject {
    Q_OBJECT

    std::unique_ptr<orvs_test::IsolatedUserFolders> folders_;

private slots:
    void initTestCase() {
        // The isolated folders have to be in place before the templates are reloaded, and they
        // stay until cleanupTestCase because the tests keep using the library.
        folders_ = std::make_unique<orvs_test::IsolatedUserFolders>();
        reload_custom_library_templates();
        // A lower bound on the library: with no entries, the loops over the templates would check
        // nothing and still pass.
        QVERIFY(library_template_caches()->INCLUDE_LIBRARY_TEMPLATES.size() >= 30);
    }
    void cleanupTestCase() { folders_.reset(); }

    // Runs after initTestCase, so the pages are computed from the reloaded library. Each page
    // gives one row per language, named like "ru/blocks/_python_api.md", which is what a failure
    // report shows.
    void every_page_reads_as_a_page_data() {
        QTest::addColumn<std::string>("language");
        QTest::addColumn<std::string>("relative");
        QTest::addColumn<std::string>("topic");
        for (const char* language : {"ru", "en"}) {
            for (const PageFile& page : required_pages()) {
                QTest::newRow((std::string(language) + "/" + page.relative).c_str())
                    << std::string(language) << page.relative << page.topic;
            }
        }
    }

    void every_page_reads_as_a_page() {
        QFETCH(std::string, language);
        QFETCH(std::string, relative);
        QFETCH(std::string, topic);
        const std::string path = lang_dir(language) + "/" + relative;
        const std::optional<std::string> text = read_markdown_file(path);
        QVERIFY2(text.has_value(), path.c_str());
        // The first line that is not blank is the page's first-level heading.
        const QString body = q(*text);
        // Trimming the whole body drops leading blank lines, so section 0 is the first line with
        // text: "\n\n# Lamp\nText" gives "# Lamp".
        const QString first = body.trimmed().section(QLatin1Char('\n'), 0, 0);
        // The space after the hash rules out deeper headings such as "## Lamp", and the length
        // rules out a heading mark with no title behind it.
        QVERIFY2(first.startsWith(QStringLiteral("# ")) && first.size() > 2, qPrintable(first));
        // The help code's own heading parser has to agree with the line found here: "# Lamp" gives
        // "Lamp" both ways.
        QCOMPARE(markdown_first_heading(*text),
                 std::optional<std::string>(first.mid(2).trimmed().toStdString()));

        // Lower case lets the two heading checks below catch any capitalisation, in Russian as
        // well.
        const QString lowered = body.toLower();
        if (!topic.empty()) {
            // The topic was made by block_network_topic or block_include_topic, so it is expected
            // to parse; the second part is the block name.
            const std::string block = parse_block_topic(topic)->second;
            // The generated port tables follow every block page.
            QVERIFY(!lowered.contains(QStringLiteral("## inputs")));
            QVERIFY(!lowered.contains(QStringLiteral("## входы")));
            // A block without a template falls back to an empty object, which leaves the note
            // empty and the note check skipped.
            const Json templ = node_template_for_library_name(block).value_or(Json::object());
            const Json params = templ.value("params", Json::object());
            const std::string note = params.is_object() && params.contains("note")
                                         ? py::strip(py::text_form(params["note"]))
                                         : std::string();
            // The empty case has to be left out: every string contains the empty string, so a
            // block without a note would fail here.
            if (!note.empty()) QVERIFY2(!body.contains(q(note)), "the page repeats the note");
            // Builds the page as the help shows it. Its title must be the file's heading, and it
            // must hold the port heading that the file itself was just shown not to have; a
            // heading in both places would appear twice.
            const HelpPage page = build_help_page(topic, language);
            QCOMPARE(page.title, first.mid(2).trimmed().toStdString());
            QVERIFY(page.markdown.find(language == "en" ? "## Inputs" : "## Входы") !=
                    std::string::npos);
        }

        const QString text_only = prose(body);
        if (language == "en") {
            const QString bare = without_quotes(text_only);
            // Not a single Cyrillic letter may remain. The message shows the surroundings of the
            // first one: if it stands at index 100, left(140) and then right(80) give characters
            // 60 to 139.
            QVERIFY2(count_letters(bare, true) == 0,
                     qPrintable(bare.left(bare.indexOf(
                                              QRegularExpression(QStringLiteral("\\p{Cyrillic}"))) +
                                          40)
                                    .right(80)));
        } else {
            const int cyrillic = count_letters(text_only, true);
            const int latin = count_letters(text_only, false);
            // Russian pages may name keys and identifiers in Latin, so the rule is a ratio, and a
            // strict one: with 100 Latin letters, 200 Cyrillic ones fail and 201 pass.
            QVERIFY2(cyrillic > 2 * latin,
                     qPrintable(
                         QStringLiteral("%1 Cyrillic, %2 Latin letters").arg(cyrillic).arg(latin)));
        }
    }

    void a_second_topic_of_an_entry_is_a_link_to_the_first() {
        for (const char* language : {"ru", "en"}) {
            for (const auto& [name, templ] : library_template_caches()->INCLUDE_LIBRARY_TEMPLATES) {
                // Only connection entries have a page in both folders; the others have no network
                // page to compare.
                if (py::text_form(templ.value("_block_type", Json(""))) != "connection") continue;
                const QFileInfo network(q(lang_dir(language) + "/blocks/network/" + name + ".md"));
                // Asks about the path itself, not its target, so a second copy of the page fails
                // even when its text is the same. A checkout that writes links as plain files
                // fails here too.
                QVERIFY2(network.isSymLink(), qPrintable(network.filePath()));
                // Canonical paths resolve the link, so it makes no difference whether its target
                // is written as a relative or an absolute path.
                QCOMPARE(network.canonicalFilePath(),
                         QFileInfo(q(lang_dir(language) + "/blocks/include/" + name + ".md"))
                             .canonicalFilePath());
            }
        }
    }

    void reference_and_shortcuts_name_everything_data() {
        QTest::addColumn<std::string>("relative");
        QTest::addColumn<QStringList>("terms");
        // Terms are matched as plain substrings, with backticks and quotes as part of the match.
        // The open bracket in "ctx.log(" matters: without it, "ctx.logger" would satisfy the term.
        QTest::newRow("block code reference") << std::string("blocks/_python_api.md")
                                              << QStringList{"`ctx`",
                                                             "`wait`",
                                                             "`repeat`",
                                                             "`orvs_net`",
                                                             "`vorv_ws_server`",
                                                             "`asyncio`",
                                                             "`time`",
                                                             "`logging`",
                                                             "ctx.node",
                                                             "ctx.inputs",
                                                             "ctx.outputs",
                                                             "ctx.variables",
                                                             "ctx.state",
                                                             "ctx.logger",
                                                             "ctx.test_mode",
                                                             "ctx.step",
                                                             "ctx.chain_steps",
                                                             "ctx.chain_stack",
                                                             "ctx.log(",
                                                             "ctx.push_outputs()",
                                                             "ctx.peek_output_touches()",
                                                             "`return`",
                                                             "\"block_code\"",
                                                             "\"connection\"",
                                                             "\"system\"",
                                                             "\"user_ports\"",
                                                             "\"status\"",
                                                             "node_timeout_sec",
                                                             "async def"};
        // The asterisks are part of the match, so a key has to stand in bold, and "**F1**" is not
        // satisfied by "**F10**". "**Ctrl+" and "**Alt+" are left open and match any combination
        // that begins so.
        QTest::newRow("keyboard shortcuts")
            << std::string("app/shortcuts.md")
            << QStringList{"**F1**",     "**F10**",      "**F11**",          "**F12**",
                           "**Ctrl+N**", "**Ctrl+O**",   "**Ctrl+S**",       "**Ctrl+Shift+S**",
                           "**Ctrl+Z**", "**Ctrl+Y**",   "**Ctrl+Shift+Z**", "**Ctrl+C**",
                           "**Ctrl+V**", "**Delete**",   "**F2**",           "**F3**",
                           "**Esc**",    "**Ctrl+",      "**Alt+",           "**Alt+Plus**",
                           "**Alt+=**",  "**Alt+Minus**"};
    }

    void reference_and_shortcuts_name_everything() {
        QFETCH(std::string, relative);
        QFETCH(QStringList, terms);
        for (const char* language : {"ru", "en"}) {
            // A page that cannot be read becomes an empty text and fails on the first term, with
            // the language in the message.
            const QString text =
                q(read_markdown_file(lang_dir(language) + "/" + relative).value_or(""));
            for (const QString& term : terms) {
                QVERIFY2(text.contains(term), qPrintable(QString(language) + ": " + term));
            }
        }
        // The gestures, named in each language's words.
        const QString ru = q(read_markdown_file(lang_dir("ru") + "/app/shortcuts.md").value_or(""));
        // These stand outside the language loop because the wording differs by language, while the
        // key names above are the same in both.
        for (const char* gesture :
             {"Ctrl+щелчок по порту", "Ctrl+перетаскивание", "Alt+щелчок по связи",
              "Средняя кнопка мыши", "Колесо мыши", "Двойной щелчок"}) {
            QVERIFY2(ru.contains(QString::fromUtf8(gesture)), gesture);
        }
        const QString en = q(read_markdown_file(lang_dir("en") + "/app/shortcuts.md").value_or(""));
        for (const char* gesture : {"Ctrl+click on a port", "Ctrl+drag", "Alt+click on a link",
                                    "Middle mouse button", "Mouse wheel", "Double click"}) {
            QVERIFY2(en.contains(QString::fromUtf8(gesture)), gesture);
        }
    }

    void every_table_row_has_two_texts() {
        // A QVERIFY2 that fails inside a lambda returns from the lambda only. The failure is
        // recorded, the rest of that table is skipped, and the calls below still check the other
        // tables.
        const auto check = [](const DescriptionTable& table, const std::string& where) {
            for (const auto& [name, pair] : table) {
                const std::string row = where + " " + std::string(name);
                QVERIFY2(!pair.ru.empty() && !pair.en.empty(), row.c_str());
                // Needs just one Cyrillic letter outside code spans, not the two-to-one ratio of
                // the pages. A text that is nothing but a code span fails.
                QVERIFY2(count_letters(prose(q(std::string(pair.ru))), true) > 0, row.c_str());
                QVERIFY2(count_letters(without_quotes(prose(q(std::string(pair.en)))), true) == 0,
                         row.c_str());
            }
        };
        check(COMMON_PORT_DESCRIPTIONS, "common port");
        check(COMMON_PARAM_DESCRIPTIONS, "common parameter");
        // The block name becomes the start of the failure message, followed by the row's own name.
        for (const auto& [block, table] : INCLUDE_PORT_DESCRIPTIONS)
            check(table, std::string(block));
        for (const auto& [block, table] : INCLUDE_PARAM_DESCRIPTIONS)
            check(table, std::string(block));
    }

    // The library's fixture lists the rows the tables must hold.
    void every_listed_port_and_key_has_its_row() {
        // ORVS_FIXTURES_DIR is a string literal set by the build and is joined to the file name at
        // compile time.
        QFile file(QStringLiteral(ORVS_FIXTURES_DIR "/block_library.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json fixture = py::json_loads(file.readAll().toStdString());
        // Checks one direction only: every listed name needs a row, while a row that the fixture
        // does not list passes unnoticed.
        const auto has = [](const DescriptionTable& table, const std::string& name) {
            for (const auto& [key, pair] : table) {
                if (key == name) return true;
            }
            return false;
        };
        // Returns a pointer into the table passed in, or null when the block has none. The binding
        // has to stay a reference, since the address of a copy would be dangling once the lambda
        // returns.
        const auto block_table = [](const BlockDescriptionTable& tables,
                                    const std::string& block) -> const DescriptionTable* {
            for (const auto& [name, table] : tables) {
                if (name == block) return &table;
            }
            return nullptr;
        };
        for (const auto& name : fixture["common_port_names"]) {
            QVERIFY2(has(COMMON_PORT_DESCRIPTIONS, name.get<std::string>()), name.dump().c_str());
        }
        for (const auto& name : fixture["common_param_keys"]) {
            QVERIFY2(has(COMMON_PARAM_DESCRIPTIONS, name.get<std::string>()), name.dump().c_str());
        }
        // Counts the port names over all blocks for the total below.
        std::size_t port_rows = 0;
        for (const auto& [block, ports] : fixture["include_port_names"].items()) {
            const DescriptionTable* table = block_table(INCLUDE_PORT_DESCRIPTIONS, block);
            // Ends the test before the null pointer could be dereferenced in the loop.
            QVERIFY2(table != nullptr, block.c_str());
            for (const auto& port : ports) {
                QVERIFY2(has(*table, port.get<std::string>()), (block + " " + port.dump()).c_str());
                ++port_rows;
            }
            // The listed ports are the block's own.
            const Json templ = node_template_for_library_name(block).value_or(Json::object());
            // The reverse of the table check: a port that was renamed or dropped in the template
            // but is still in the fixture fails here.
            for (const auto& port : ports) {
                QVERIFY2(lists(templ, "inputs", port) || lists(templ, "outputs", port),
                         (block + " " + port.dump()).c_str());
            }
        }
        // Pins the size of the fixture, so that names lost from it cannot pass as fewer checks.
        // Adding or removing a port there means changing this number.
        QCOMPARE(port_rows, std::size_t(131));
        std::size_t key_rows = 0;
        for (const auto& [block, keys] : fixture["include_param_keys"].items()) {
            const DescriptionTable* table = block_table(INCLUDE_PARAM_DESCRIPTIONS, block);
            QVERIFY2(table != nullptr, block.c_str());
            const Json templ = node_template_for_library_name(block).value_or(Json::object());
            for (const auto& key : keys) {
                QVERIFY2(has(*table, key.get<std::string>()), (block + " " + key.dump()).c_str());
                // As with the ports, a listed key has to be a real parameter of the block's
                // template.
                QVERIFY2(templ["params"].contains(key.get<std::string>()),
                         (block + " " + key.dump()).c_str());
                ++key_rows;
            }
        }
        // The same pin for the parameter keys of all blocks together; it changes with the fixture.
        QCOMPARE(key_rows, std::size_t(32));
    }
};

ORVS_QTEST_MAIN(HelpContentTest, false)
#include "test_help_content.moc"
