// The window text table: lookup rules, its two parts and their placeholders.

#include <QtTest>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/log_catalogue.hpp"
#include "core/ui_log_i18n.hpp"
#include "ui/link_inject_dialog.hpp"
#include "ui/window_texts.hpp"

using namespace orvs;

namespace {

// Collects the names into a set, so the order of placeholders and repeats of one name do not
// count. A text with {name} twice gives the same result as a text with {name} once, which lets two
// languages with different word order compare equal.
std::set<std::string> placeholder_names(const std::string& text) {
    std::set<std::string> names;
    for (const LogPlaceholder& placeholder : parse_log_placeholders(text)) {
        names.insert(placeholder.name);
    }
    return names;
}

// The text of every source under src/ but the window text table itself.
std::vector<std::string> source_texts() {
    namespace fs = std::filesystem;
    // ORVS_SOURCE_ROOT comes from the build, and the folder is read while the test runs, so the
    // source tree has to be present on the machine that runs it.
    const fs::path src = fs::path(ORVS_SOURCE_ROOT) / "src";
    std::vector<std::string> texts;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const fs::path path = entry.path();
        if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
        // The table spells out its own keys as quoted literals. If it were scanned too, each row
        // would count as named and the search for dead rows could not fail.
        if (path.lexically_relative(src) == fs::path("ui") / "window_texts.cpp") continue;
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        texts.push_back(text.str());
    }
    return texts;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared and feeds a slot the rows of its
// twin ending in _data. The record of missed keys outlives a single slot, so a slot that checks it
// has to clear it first.
class WindowTextsTest : public QObject {
    Q_OBJECT

private slots:
    void lookup_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("en") << "en"
                            << "menu_file"
                            << "File";
        QTest::newRow("ru") << "ru"
                            << "menu_file"
                            << "Файл";
        // The language code is matched exactly. "EN", "de" and an empty code are not "en", and all
        // three get the Russian text.
        QTest::newRow("EN is not en") << "EN"
                                      << "menu_file"
                                      << "Файл";
        QTest::newRow("de") << "de"
                            << "menu_file"
                            << "Файл";
        QTest::newRow("no language") << ""
                                     << "menu_file"
                                     << "Файл";
        // This key lives in the log catalogue and not among the window's own rows, so the two
        // catalogue rows show that window_text also searches there, in both languages.
        QTest::newRow("catalogue key ru") << "ru"
                                          << "log_clipboard_empty"
                                          << "Буфер блоков пуст";
        QTest::newRow("catalogue key en") << "en"
                                          << "log_clipboard_empty"
                                          << "Block clipboard is empty";
        // An unknown key comes back unchanged in either language, so a missing text shows up as
        // its key. By the same rule the empty key gives an empty text.
        QTest::newRow("unknown key ru") << "ru"
                                        << "no_such_key"
                                        << "no_such_key";
        QTest::newRow("unknown key en") << "en"
                                        << "no_such_key"
                                        << "no_such_key";
        QTest::newRow("empty key") << "en"
                                   << ""
                                   << "";
        // The lookup does not fill in run-time values: {summary} has to come back as written.
        QTest::newRow("placeholder kept") << "en"
                                          << "ctx_link_status"
                                          << "Link: {summary}";
        QTest::newRow("help menu") << "en"
                                   << "menu_help"
                                   << "Help";
        QTest::newRow("help page entry") << "en"
                                         << "menu_help_page"
                                         << "Help";
        QTest::newRow("help menu ru") << "ru"
                                      << "menu_help"
                                      << "Справка";
        QTest::newRow("help page entry ru") << "ru"
                                            << "menu_help_page"
                                            << "Справка";
        QTest::newRow("desktop header ru") << "ru"
                                           << "dlg_about_modal_header"
                                           << "ORVS-L Desktop";
        QTest::newRow("desktop header en") << "en"
                                           << "dlg_about_modal_header"
                                           << "ORVS-L Desktop";
        // Unlike {summary}, the display name is already part of the text that window_text returns.
        QTest::newRow("display name filled in") << "ru"
                                                << "about_page_title"
                                                << "О приложении ORVS-L";
        QTest::newRow("display name in a filter")
            << "en"
            << "fd_open_filter"
            << "ORVS-L (*.lorv);;Module (*.morv);;JSON (*.orvs.json *.json)";
        QTest::newRow("line break kept") << "en"
                                         << "recent_missing_prefix"
                                         << "Project file not found:\n";
        // The doubled backslashes are C++ escapes in the expected value. The text itself holds a
        // visible backslash, x and digits, not the bytes they would denote.
        QTest::newRow("backslashes shown as they are") << "en"
                                                       << "link_inject_format_hex"
                                                       << "HEX (\\x0f\\x01\\x38)";
        // The log_ prefix does not decide where a key is looked up. This one starts like a
        // catalogue key but belongs to the window's own rows.
        QTest::newRow("window key beginning log_")
            << "en"
            << "log_block_updated_from_library"
            << "Updated {count} block(s) from library «{name}».";
    }

    void lookup() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, text);
        QCOMPARE(window_text(language.toStdString(), key.toStdString()), text);
    }

    void misses_are_recorded_once() {
        // The unknown and empty keys of the lookup rows have already been recorded by now, so
        // without this call the first check for an empty record would fail.
        clear_missed_window_text_keys();
        window_text("en", "menu_file");
        window_text("ru", "log_clipboard_empty");
        // A hit in the own rows and a hit in the catalogue both leave the record empty.
        QVERIFY(missed_window_text_keys().empty());
        window_text("en", "missing_a");
        window_text("ru", "");
        window_text("ru", "missing_a");
        // Misses are kept in the order they were first asked for, whatever the language. The calls
        // ask for missing_a, the empty key and missing_a again, which leaves two entries, the
        // empty key being one of them.
        QCOMPARE(missed_window_text_keys(), (std::vector<std::string>{"missing_a", ""}));
        clear_missed_window_text_keys();
        QVERIFY(missed_window_text_keys().empty());
    }

    void table_is_own_entries_then_catalogue_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("ru") << "ru";
        QTest::newRow("en") << "en";
    }

    void table_is_own_entries_then_catalogue() {
        QFETCH(QString, language);
        const auto table = window_text_table(language.toStdString());
        const auto own = window_text_rows();
        const LogTable& catalogue =
            language == QLatin1String("en") ? ui_log_i18n::LOG_EN : ui_log_i18n::LOG_RU;
        QVERIFY(!own.empty());
        // QCOMPARE leaves the function when it fails, so the size check also keeps the indexing in
        // both loops below within the table.
        QCOMPARE(table.size(), own.size() + catalogue.size());
        std::set<std::string> own_keys;
        for (std::size_t i = 0; i < own.size(); ++i) {
            QCOMPARE(table[i].first, std::string(own[i].key));
            // Each pointer is tested through its first character, so an empty key or an empty text
            // in either language fails here, with the key as the message.
            QVERIFY2(*own[i].key && *own[i].ru && *own[i].en, own[i].key);
            QCOMPARE(QString::fromStdString(table[i].second),
                     window_text(language.toStdString(), own[i].key));
            // insert reports false for a key that is already in the set, which is how a duplicate
            // among the own rows is caught.
            QVERIFY2(own_keys.insert(own[i].key).second, own[i].key);
        }
        // The catalogue must follow the own rows unchanged and in its own order: with 3 own rows,
        // catalogue entry 0 would be at table[3]. A key may not be in both parts, or one key would
        // have two texts.
        for (std::size_t i = 0; i < catalogue.size(); ++i) {
            QCOMPARE(table[own.size() + i], catalogue[i]);
            QVERIFY2(!own_keys.count(catalogue[i].first), catalogue[i].first.c_str());
        }
    }

    // A key the code asks for and no table holds shows as the key itself; a row no code names
    // is dead text.
    void every_key_the_code_names_exists_and_every_row_is_named() {
        std::set<std::string> known;
        for (const WindowTextRow& row : window_text_rows()) known.insert(row.key);
        for (const auto& [key, text] : ui_log_i18n::LOG_RU) known.insert(key);
        // The calls that look a key up, with the key written out.
        const std::regex lookup(R"re(\b(?:(?:tr_text|log_tr|_filled)\(|window_text\([^,()]*,))re"
                                R"re(\s*"([a-z][a-z0-9_]*)"\s*[,)])re");
        // This pattern is wider than the one for calls: a quoted lower-case word counts wherever
        // it stands. A key kept in an array or passed through a variable is therefore still seen
        // as named.
        const std::regex literal(R"re("([a-z][a-z0-9_]*)")re");
        std::set<std::string> asked;
        std::set<std::string> named;
        for (const std::string& text : source_texts()) {
            // The call pattern wants a comma or a closing bracket right after the literal.
            // window_text(lang, "menu_file") yields menu_file, while tr_text("menu_" + name)
            // yields nothing, because that literal is only a piece of a key.
            for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it)
                asked.insert((*it)[1].str());
            for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
                named.insert((*it)[1].str());
        }
        // The link inject dialog names its labels without their common prefix.
        for (const auto& [label, fallback] : link_inject_default_labels())
            named.insert("link_inject_" + label);
        // Guards against a scan that finds nothing. With a wrong folder or a broken pattern, asked
        // would be empty and the loop over it would pass without testing a single key.
        QVERIFY(asked.count("menu_file"));
        for (const std::string& key : asked)
            QVERIFY2(known.count(key), (key + " is asked for but is in no text table").c_str());
        // Only the window's own rows are checked for being named. Catalogue entries count as known
        // keys above but are not required to appear in the sources.
        for (const WindowTextRow& row : window_text_rows())
            QVERIFY2(named.count(row.key), (std::string(row.key) + " is never named").c_str());
    }

    void languages_carry_the_same_placeholders() {
        // The closed list of names that window rows may use. A row with a new placeholder fails
        // until its name is added here, which also catches a misspelling made the same way in both
        // languages.
        const std::set<std::string> allowed{
            "n",      "name",   "count",   "block", "port", "pulse",    "ms",          "title",
            "target", "source", "summary", "lib",   "host", "key_type", "fingerprint", "exc"};
        for (const WindowTextRow& row : window_text_rows()) {
            const std::string ru = window_text("ru", row.key).toStdString();
            const std::string en = window_text("en", row.key).toStdString();
            // Names starting with APP_ must already be replaced by the time window_text returns,
            // so none may be left in the text.
            QVERIFY2(ru.find("{APP_") == std::string::npos, row.key);
            QCOMPARE(placeholder_names(ru), placeholder_names(en));
            for (const std::string& name : placeholder_names(ru)) {
                QVERIFY2(allowed.count(name), (std::string(row.key) + ": " + name).c_str());
            }
        }
        // The two catalogues are paired by position, not by key, so LOG_RU and LOG_EN have to list
        // their entries in the same order.
        for (std::size_t i = 0; i < ui_log_i18n::LOG_RU.size(); ++i) {
            QCOMPARE(placeholder_names(ui_log_i18n::LOG_RU[i].second),
                     placeholder_names(ui_log_i18n::LOG_EN[i].second));
        }
    }
};

// Runs without an application object, so a slot added here must not create widgets or rely on an
// event loop. The moc include has to stay below the class, because the Q_OBJECT class is defined
// in this source and not in a header.
QTEST_APPLESS_MAIN(WindowTextsTest)
#include "test_window_texts.moc"
