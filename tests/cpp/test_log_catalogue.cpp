/*
 * Checks the log text tables against each other, against the source code and against the lines
 * users are shown. The interface catalogue is compared row by row in both languages, then with the
 * "log_..." literals gathered by scanning src/, so a key cannot be named without a text or keep a
 * text nobody writes. Further tests pin how templates are filled in, and how finished lines are
 * translated, the expected results coming partly from fixture tables. The scan and the fixtures
 * read from directories fixed by build macros, so those trees must be present when the tests run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "case_tables.hpp"
#include "core/runtime_log_i18n.hpp"
#include "core/ui_log_i18n.hpp"
#include "models/project.hpp"
#include "ui/window_texts.hpp"

using orvs::LogArg;
using orvs::LogFormatError;
namespace ui = orvs::ui_log_i18n;
namespace rt = orvs::runtime_log_i18n;

namespace {

// A multiset ignores order, which may differ between languages, but keeps repeats: a template
// using port twice does not equal one using it once.
std::multiset<std::string> placeholder_names(const std::string& templ) {
    std::multiset<std::string> names;
    for (const auto& p : orvs::parse_log_placeholders(templ)) names.insert(p.name);
    return names;
}

// Every "log_..." text literal of the sources under src/, the two text tables left out.
std::set<std::string> key_literals_in_sources() {
    namespace fs = std::filesystem;
    // These files spell out the keys themselves; scanning them would make each row count as named
    // and hide the unused ones. Paths are relative to src.
    const fs::path tables[] = {fs::path("core") / "ui_log_i18n.cpp",
                               fs::path("ui") / "window_texts.cpp"};
    const fs::path src = fs::path(ORVS_SOURCE_ROOT) / "src";
    // The quotes must enclose the key exactly, so "log_x: text" is not picked up, while a bare
    // "log_" prefix is. The re delimiter is needed because the pattern itself contains )", which
    // would end a plain raw string.
    const std::regex literal(R"re("(log_[a-z0-9_]*)")re");
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const fs::path path = entry.path();
        if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
        const fs::path relative = path.lexically_relative(src);
        if (std::find(std::begin(tables), std::end(tables), relative) != std::end(tables)) continue;
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        // The iterator points into body, so the text has to be a named string that outlives the
        // loop.
        for (std::sregex_iterator it(body.begin(), body.end(), literal), end; it != end; ++it) {
            found.insert((*it)[1].str());
        }
    }
    return found;
}

}  // namespace

TEST(UiLogCatalogue, BothLanguagesHoldTheSameKeysInOrderWithTheSamePlaceholders) {
    ASSERT_FALSE(ui::LOG_RU.empty());
    // Must stop the test on failure, since the loop indexes both tables by the same i.
    ASSERT_EQ(ui::LOG_EN.size(), ui::LOG_RU.size());
    std::set<std::string> keys;
    for (std::size_t i = 0; i < ui::LOG_RU.size(); ++i) {
        const auto& [key, ru] = ui::LOG_RU[i];
        const auto& [en_key, en] = ui::LOG_EN[i];
        EXPECT_EQ(key, en_key);
        EXPECT_EQ(key.rfind("log_", 0), 0u) << key;
        EXPECT_TRUE(keys.insert(key).second) << "duplicate " << key;
        EXPECT_FALSE(ru.empty() || en.empty()) << key;
        EXPECT_EQ(placeholder_names(ru), placeholder_names(en)) << key;
        for (const auto& p : orvs::parse_log_placeholders(ru)) {
            EXPECT_FALSE(p.is_repr || p.format_spec) << key << ": plain placeholders only";
        }
    }
}

// A key the code names and neither table holds shows as the key itself; a row nothing writes
// is dead text.
TEST(UiLogCatalogue, EveryKeyTheCodeNamesExistsAndEveryRowIsWritten) {
    // Names of the form that are not text keys: record and option fields, prefixes.
    const std::set<std::string> not_keys{"log_inputs",   "log_outputs", "log_plain", "log_category",
                                         "log_language", "log_filter_", "log_"};
    // Rows no part of the system writes; they take part in the translation of shown lines.
    const std::set<std::string> translation_only{
        "log_discovery_icmp_no_ipv4", "log_discovery_icmp_ping_missing",
        "log_discovery_icmp_probing", "log_discovery_icmp_done",
        "log_module_inner_saved",     "log_module_inner_opened",
        "log_script_generated"};
    // The Russian keys suffice here, as the test above holds the English table to the same ones.
    std::set<std::string> catalogue;
    for (const auto& [key, text] : ui::LOG_RU) catalogue.insert(key);
    std::set<std::string> window;
    for (const orvs::WindowTextRow& row : orvs::window_text_rows()) window.insert(row.key);
    const std::set<std::string> named = key_literals_in_sources();
    // With nothing found, the first loop would pass without checking anything.
    ASSERT_FALSE(named.empty());
    for (const std::string& key : named) {
        EXPECT_TRUE(catalogue.count(key) || window.count(key) || not_keys.count(key))
            << key << " is named in the code but is no text key";
    }
    for (const std::string& key : catalogue) {
        if (translation_only.count(key)) {
            // Keeps the exemption list honest in both directions: a row that gains a writer must
            // leave the list, and a listed key must still exist in the catalogue.
            EXPECT_FALSE(named.count(key))
                << key << " is written now: it is no longer translation-only";
        } else {
            EXPECT_TRUE(named.count(key)) << key << " is never written";
        }
    }
    for (const std::string& key : translation_only) EXPECT_TRUE(catalogue.count(key)) << key;
}

TEST(LogCatalogues, LookUpRendersAndFailsOnAMissingValue) {
    EXPECT_EQ(ui::log_text(orvs::Language::EN, "log_validation_errors", {{"count", 3}}),
              "Validation: 3 error(s)");
    // The setting is case-sensitive: "EN" in capitals is not taken for English and gives the
    // Russian text.
    EXPECT_EQ(ui::log_text(orvs::language_from_setting("EN"), "log_preparing_graph"),
              "Подготовка графа…");
    // Without values the template comes back unfilled, braces included; the placeholder count
    // further down relies on this.
    EXPECT_EQ(ui::log_text(orvs::Language::EN, "log_links_created"), "Links created: {count}");
    EXPECT_EQ(ui::log_text(orvs::Language::EN, "log_no_such_key"), "log_no_such_key");
    EXPECT_EQ(ui::log_text(orvs::Language::EN, "log_no_such_key", {{"count", 1}}),
              "log_no_such_key");
    EXPECT_EQ(ui::log_text(orvs::Language::EN, "log_remote_test_tcp_connect_hint",
                           {{"host", "h"}, {"port", 22}}),
              "TCP debug: could not connect to h:22. On Linux: sudo systemctl status "
              "orv_prog1.service; sudo journalctl -u orv_prog1.service -n 50; ss -tlnp | grep 22");
    EXPECT_THROW(ui::log_text(orvs::Language::EN, "log_copied", {{"nodes", 1}}), LogFormatError);
    // The one template that names a placeholder twice.
    EXPECT_EQ(
        placeholder_names(ui::log_text(orvs::Language::RU, "log_remote_test_tcp_connect_hint")),
        (std::multiset<std::string>{"host", "port", "port"}));

    // Runtime templates may carry format specs, so 0.2 becomes "0.200", and text given for such a
    // number throws.
    EXPECT_EQ(rt::log_text(orvs::Language::EN, "rt_delay", {{"title", "T"}, {"delay", 0.2}}),
              "[T] Delay 0.200 s");
    EXPECT_EQ(rt::log_text(orvs::Language::EN, "rt_run_finished"), "Runtime finished");
    EXPECT_EQ(rt::log_text(orvs::language_from_setting("EN"), "rt_run_finished"),
              "Выполнение завершено");
    EXPECT_EQ(rt::log_text(orvs::Language::EN, "rt_node_finished"), "Node finished: {title}");
    // The command is shown in quoted form: the apostrophe inside makes the outer quotes double,
    // and the line ending appears as visible \r\n escapes.
    EXPECT_EQ(
        rt::log_text(orvs::Language::EN, "rt_ir_sent", {{"title", "IR"}, {"cmd", "it's\r\n"}}),
        "[IR] IR: sent \"it's\\r\\n\"");
    EXPECT_THROW(rt::log_text(orvs::Language::EN, "rt_delay", {{"title", "T"}, {"delay", "slow"}}),
                 LogFormatError);
    EXPECT_NE(rt::log_text(orvs::Language::RU, "rt_run_active_bg").find("ORVS-L"),
              std::string::npos);
}

TEST(LogCatalogues, ShownLinesPassBothTranslations) {
    std::ifstream in(std::string(ORVS_FIXTURES_DIR) + "/ui_log_translation.json");
    ASSERT_TRUE(in.good());
    const auto table = orvs::Json::parse(in);
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        const auto language = c.at("language").get<std::string>();
        const auto message = c.at("message").get<std::string>();
        // The case name is printed on failure, as all the cases share this one assertion.
        EXPECT_EQ(orvs::translate_log_line(orvs::language_from_setting(language), message),
                  c.at("expect").get<std::string>())
            << c.at("name").get<std::string>();
    }
}

// A device's log line that repeats a template's literals made the matching backtrack for
// minutes on the interface thread; such a line is shown as it is, at once.
TEST(LogCatalogues, ALongLineRepeatingATemplatesLiteralsIsShownAsItIs) {
    std::string line = "Фоновая цепочка блока «";
    // Each round adds four bytes in UTF-8, about 400,000 in total, and each one is another place
    // where a template's literal could match.
    for (int i = 0; i < 100000; ++i) line += "»: ";
    line += "\nX";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(orvs::translate_log_line(orvs::Language::EN, line), line);
    // The limit is checked after the call returns, so it reports a slow match but does not
    // interrupt one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

namespace {

using orvs::test_support::TableCase;

class RuntimeLogCase : public ::testing::TestWithParam<TableCase> {};

// GoogleTest calls this while registering tests, before any test body runs. The filter keeps the
// rows of one table, whose name must equal the key in the function map below.
std::vector<TableCase> runtime_log_cases() {
    return orvs::test_support::load_table_cases(
        [](const std::string& table) { return table == "translate_runtime_log"; });
}

}  // namespace

// The shared table of Russian runtime lines and their English forms.
TEST_P(RuntimeLogCase, Holds) {
    using orvs::test_support::Call;
    using orvs::test_support::Result;
    // Adapts a table row to the real call: argument 0 is the language setting, argument 1 the line
    // to translate.
    const orvs::test_support::CaseFunctions functions{
        {"translate_runtime_log", [](const Call& c) {
             return Result{
                 rt::translate_runtime_log(orvs::language_from_setting(c.text(0)), c.text(1))};
         }}};
    orvs::test_support::run_table_case(GetParam(), functions);
}

// Makes a separate test of each row, named by case_test_name, so a failure points at its case.
INSTANTIATE_TEST_SUITE_P(Table, RuntimeLogCase, ::testing::ValuesIn(runtime_log_cases()),
                         orvs::test_support::case_test_name);
