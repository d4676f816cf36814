// The interface speaks one language at a time: every window text table, the interface log
// catalogue and the texts the libraries hand to the window carry no Cyrillic letter in English
// and no English word in Russian (names such as TCP or ORVS-L aside); Qt's own texts (the
// standard buttons) follow the language.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "blocks/module_expand.hpp"
#include "blocks/module_facade.hpp"
#include "blocks/module_params.hpp"
#include "blocks/validation.hpp"
#include "canvas/canvas_view.hpp"
#include "core/ui_log_i18n.hpp"
#include "io/device_time.hpp"
#include "io/network_settings.hpp"
#include "memory_module_store.hpp"
#include "models/qt_text.hpp"
#include "qt_test_support.hpp"
#include "storage/library_catalog.hpp"
#include "storage/project_repository.hpp"
#include "ui/devices_panel.hpp"
#include "ui/link_inject_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/qt_translation.hpp"
#include "ui/right_sidebar.hpp"
#include "ui/window/panels_controller.hpp"
#include "ui/window_texts.hpp"

using namespace orvs;

namespace {

// One interface text: where it comes from, and its Russian and English forms.
struct Bilingual {
    // Prefix of the fault message, so a failing text can be traced to its table or check.
    QString where;
    // An empty form in either language counts as a fault, so the collectors leave both forms empty
    // to report a check that should have refused its input and did not.
    QString ru;
    QString en;
};

// Words a Russian text writes in Latin letters because they are names: protocols, formats,
// programs and commands, the product, the library sections, the language entries.
const QSet<QString> LATIN_NAMES = {
    "TCP",       "UDP",     "SSH",    "SFTP",      "ICMP",       "MAC",     "IP",      "IPv",
    "DHCP",      "DNS",     "RTC",    "UTC",       "TZ",         "HEX",     "ASCII",   "JSON",
    "ZIP",       "SHA",     "ORVS",   "ORV",       "Vornhelm",   "Desktop", "Linux",   "Python",
    "WebSocket", "COM",     "Custom", "Gate",      "Start",      "Esc",     "SIGTERM", "SIGKILL",
    "English",   "Russian", "sudo",   "systemctl", "reboot",     "sync",    "ping",    "pong",
    "sshd",      "libssh",  "TinyDB", "systemd",   "nameserver",
};

// The range covers the Cyrillic and Cyrillic Supplement blocks, U+0400 to U+052F, so ё (U+0451)
// counts although it lies outside а–я.
bool is_cyrillic(QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x052F; }

// The text without what it only quotes: «…» quotes names and commands.
QString interface_words(const QString& text) {
    // The quote must be closed to match. Each quotation becomes a space instead of nothing, so the
    // words on its two sides do not join into one.
    static const QRegularExpression quoted(QStringLiteral("«[^»]*»"));
    return QString(text).replace(quoted, QStringLiteral(" "));
}

// Returns each space-separated piece that holds at least one Cyrillic letter, with its punctuation
// still on: "Сеть:" is returned with the colon. Mixed pieces count too, since one letter is
// enough.
QStringList cyrillic_words(const QString& text) {
    // Placeholders such as {title} are filled at run time, so their names belong to neither
    // language.
    static const QRegularExpression placeholder(QStringLiteral("\\{[^}]*\\}"));
    QStringList found;
    for (const QString& word : interface_words(text)
                                   .replace(placeholder, QStringLiteral(" "))
                                   .split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (std::any_of(word.begin(), word.end(), is_cyrillic)) found << word;
    return found;
}

// Latin words of two letters or more that are no names. A token holding a path, a file name, an
// identifier, an escape or a number ("/etc/resolv.conf", "prog1.py", "ctx.log", "\xNN",
// "in_1", "key=value") is technical and not read as words; so is a hyphenated Latin token
// ("apt-get").
QStringList latin_words(const QString& text) {
    // One such character anywhere makes the whole token technical. The full stop and the colon are
    // in this set, which is why they have to be trimmed from a word's end before the test.
    static const QRegularExpression technical(QStringLiteral("[/\\\\_.=@#*+0-9$~<>%&|:{}]"));
    // Anchored at both ends, so a part mixing Latin with other letters does not match, and neither
    // does a single letter.
    static const QRegularExpression latin_only(QStringLiteral("^[A-Za-z]{2,}$"));
    static const QString edges = QStringLiteral("()[],;!?\"'—–…");
    QStringList found;
    // Splits at any white space, line breaks included, because reports and joined messages span
    // several lines.
    for (QString token : interface_words(text).split(QRegularExpression(QStringLiteral("\\s+")),
                                                     Qt::SkipEmptyParts)) {
        while (!token.isEmpty() && edges.contains(token.front())) token.remove(0, 1);
        // A full stop or colon is trimmed at the end but not at the front: "open:" becomes the
        // word "open", while ".orvs" keeps its dot and stays technical. "(TCP):" loses the bracket
        // in front, then the colon and the bracket behind, and leaves "TCP".
        while (!token.isEmpty() &&
               (edges.contains(token.back()) || token.back() == u'.' || token.back() == u':'))
            token.chop(1);
        // "prog1.py," has lost its comma by now and is skipped for its dot and digit; "in_1" is
        // skipped for its underscore.
        if (token.contains(technical)) continue;
        // "ORVS-L" gives "ORVS" and "L". The single letter fails latin_only, so the token is not
        // skipped as a whole, but "ORVS" is a listed name and "L" is too short, and nothing is
        // reported. In a token with a Russian half the Latin half is still checked.
        const QStringList parts = token.split(QLatin1Char('-'));
        const bool all_latin = std::all_of(parts.begin(), parts.end(), [](const QString& part) {
            return latin_only.match(part).hasMatch();
        });
        // The size test matters: without it every plain Latin word, being one all-Latin part,
        // would be skipped here and nothing would ever be reported.
        if (parts.size() > 1 && all_latin) continue;
        // Names are matched with their case, so a lower-case "tcp" is reported although "TCP" is
        // listed.
        for (const QString& part : parts)
            if (latin_only.match(part).hasMatch() && !LATIN_NAMES.contains(part)) found << part;
    }
    return found;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

std::vector<Bilingual> window_table_texts() {
    std::vector<Bilingual> texts;
    // The keys come from the table but the texts come through window_text, so the lookup the
    // window uses is exercised along with the wording.
    for (const WindowTextRow& row : window_text_rows())
        texts.push_back({QStringLiteral("window text ") + QString::fromLatin1(row.key),
                         window_text("ru", row.key), window_text("en", row.key)});
    // The two catalogues are paired by position, so they must list the same entries in the same
    // order; the name in the message is the Russian catalogue's key.
    for (std::size_t i = 0; i < ui_log_i18n::LOG_RU.size(); ++i)
        texts.push_back({q("log catalogue " + ui_log_i18n::LOG_RU[i].first),
                         q(ui_log_i18n::LOG_RU[i].second), q(ui_log_i18n::LOG_EN[i].second)});
    for (const auto& [name, rows] :
         {std::pair{"sidebar", sidebar_text_rows()}, {"devices", devices_panel_text_rows()}}) {
        // These rows are read directly, with no lookup in between. The table name goes in front of
        // the key to tell which of the two tables a fault comes from.
        for (const WindowTextRow& row : rows)
            texts.push_back(
                {QString::fromLatin1(name) + QLatin1Char(' ') + QString::fromLatin1(row.key),
                 QString::fromUtf8(row.ru), QString::fromUtf8(row.en)});
    }
    return texts;
}

std::vector<Bilingual> network_and_time_texts() {
    std::vector<Bilingual> texts;
    for (const BilingualText* text :
         {&IFACE_NAME_ERROR, &MAC_ERROR, &ADDRESS_REQUIRED, &GATEWAY_REQUIRED, &NETMASK_REQUIRED,
          &NAMESERVER_REQUIRED, &ADDRESS_INVALID, &GATEWAY_INVALID, &NETMASK_INVALID,
          &NAMESERVER_INVALID, &CONTROL_CHARACTER, &TIMEZONE_INPUT_ERROR})
        texts.push_back({QStringLiteral("network or time check"), q(text->ru), q(text->en)});
    // What the checks throw, as the settings dialog shows it.
    const std::vector<std::function<void()>> checks = {
        [] { validate_iface_name("1eth"); },
        [] { validate_mac_for_interfaces("manual"); },
        [] { build_interfaces_static("eth0", "aa:bb:cc:dd:ee:ff", "10.0.0.5\n", "", "", ""); },
        [] {
            // The netmask is the value meant to be refused: 33 is one more than the longest IPv4
            // prefix, 32. The other arguments are well formed, so that the refusal is about the
            // mask.
            build_interfaces_static("eth0", "aa:bb:cc:dd:ee:ff", "10.0.0.5", "1.1.1.1", "33",
                                    "1.1.1.1");
        },
        [] { build_resolv_conf("\"\""); },
        [] { validate_timezone("Europe//Paris"); },
    };
    for (const auto& check : checks) {
        // A check that returns normally adds an entry with two empty forms, which the test then
        // reports as a missing language. An input that stops being refused therefore fails the
        // test instead of dropping out of it.
        try {
            check();
            texts.push_back({QStringLiteral("network check passed"), {}, {}});
        } catch (const SettingsValidationError& error) {
            // One thrown error carries both wordings, so each check runs once and is read in two
            // languages.
            texts.push_back({QStringLiteral("network check"), q(error.message(Language::RU)),
                             q(error.message(Language::EN))});
        }
    }
    // The second value is empty on purpose: it makes the line use its word for "none", which has
    // to be translated as well.
    DeviceSettingsProbe probe{"10.0.0.1", "", "Europe/Moscow", "2024-05-01 12:00:00", "x"};
    const auto ru_lines = probe_log_lines(probe, Language::RU);
    const auto en_lines = probe_log_lines(probe, Language::EN);
    // Lines are paired by position, which relies on both languages reporting the same steps in the
    // same order. The double bound keeps the index inside both lists.
    for (std::size_t i = 0; i < ru_lines.size() && i < en_lines.size(); ++i)
        texts.push_back({QStringLiteral("probe line"), q(ru_lines[i]), q(en_lines[i])});
    // The time write's lines and its failure, from a device that fails the last command.
    for (const bool fails : {false, true}) {
        // Index 0 holds the Russian lines and index 1 the English ones; the comparison with
        // Language::EN below is used as that index.
        std::vector<std::string> lines[2];
        for (const Language language : {Language::RU, Language::EN}) {
            std::vector<std::string>& out = lines[language == Language::EN];
            const RemoteCommandRunner run = [fails](const std::string& command) {
                // The command that sets the hardware clock is taken as the last one. The commands
                // before it succeed even in the failing round, so their lines are collected too.
                const bool last = command.find("hwclock") != std::string::npos;
                // Read as (fails && last) ? 1 : 0. The first round, with fails false, gives the
                // lines of a complete write; the second gives those up to the failure.
                return RemoteCommandResult{fails && last ? 1 : 0, "", ""};
            };
            try {
                apply_device_time(
                    run, DeviceTimeApply{"Europe/Moscow", QDateTime::currentDateTime(), {}},
                    [&out](const std::string& line) { out.push_back(line); }, language);
            } catch (const std::runtime_error& error) {
                // The failure's text is appended after the lines logged before it, so the Russian
                // and English errors meet at the same index when the lines are paired.
                out.push_back(error.what());
            }
        }
        // A command's line is its prefix and the command, which is no text of the interface.
        const auto without_command = [](const std::string& line) {
            // A line that starts with one of the prefixes is cut down to the prefix. Otherwise the
            // Latin words of the command would be reported as English in the Russian text.
            for (const std::string prefix : {"SSH exec: ", "SSH: выполнение: "})
                if (line.rfind(prefix, 0) == 0) return q(prefix);
            return q(line);
        };
        for (std::size_t i = 0; i < lines[0].size() && i < lines[1].size(); ++i)
            texts.push_back({QStringLiteral("time write"), without_command(lines[0][i]),
                             without_command(lines[1][i])});
    }
    return texts;
}

// Every string of a JSON value, keys included: what a user typed into a project.
void user_strings(const Json& value, std::set<std::string>& out) {
    // Numbers, booleans and null add nothing. {"title": "Pump", "x": 5} adds "title", "Pump" and
    // "x"; the set drops repeats across projects.
    if (value.is_string()) out.insert(value.get<std::string>());
    if (value.is_object())
        for (const auto& [key, item] : value.items()) {
            out.insert(key);
            user_strings(item, out);
        }
    if (value.is_array())
        for (const Json& item : value) user_strings(item, out);
}

// The validation reports of the shared case table, with what the user typed taken out: block
// titles, channels and module names stand in the messages as given.
std::vector<Bilingual> validation_texts() {
    std::ifstream in(std::string(ORVS_SOURCE_ROOT) + "/tests/fixtures/validation_cases.json");
    const Json table = Json::parse(in);
    test_support::MemoryModuleStore store;
    // The store has to be filled before the cases run, because each validation below looks its
    // modules up there.
    for (const auto& [name, module] : table["modules"].items()) store.put(name, module);
    for (const Json& name : table["unreadable"]) store.put_unreadable(name.get<std::string>());
    std::set<std::string> typed;
    // Walking the whole object also collects the module names, since they are its keys.
    user_strings(table["modules"], typed);
    std::vector<Bilingual> texts;
    for (const Json& c : table["cases"]) {
        // The strings of all cases go into one set, and nothing is removed from a report until the
        // last case has been read. A value typed in one project is thus taken out of the other
        // reports too.
        user_strings(c["project"], typed);
        const Project project = Project::from_dict(c["project"]);
        // Validated once and formatted twice, so both reports describe the same findings.
        const ValidationResult result = validate_project_for_deploy(project, store);
        texts.push_back({q("validation " + c["name"].get<std::string>()),
                         q(format_validation_report(result, Language::RU)),
                         q(format_validation_report(result, Language::EN))});
    }
    std::vector<std::string> by_length(typed.begin(), typed.end());
    // Longest first, so that a short value does not cut a piece out of a longer one. With "Pump"
    // and "Pump station", taking "Pump" out first would leave "station" behind as an English word
    // in the Russian report.
    std::sort(by_length.begin(), by_length.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (Bilingual& text : texts) {
        for (const std::string& value : by_length) {
            // An empty value has nothing to take out, and replacing a one-letter key such as "y"
            // everywhere would break up the words of the message itself.
            if (value.size() < 2) continue;
            // A space keeps the words around the removed value apart. The match is case-sensitive,
            // which suits values quoted as typed.
            text.ru.replace(q(value), QStringLiteral(" "));
            text.en.replace(q(value), QStringLiteral(" "));
        }
    }
    return texts;
}

// The refusals of library names, of a module save and of the write limits.
std::vector<Bilingual> library_and_save_texts() {
    std::vector<Bilingual> texts;
    // Runs the work and records the refusal in both languages. Work that is not refused leaves two
    // empty forms under a name ending in "passed", which the test reports as a fault.
    const auto refusal = [&texts](const char* where, const std::function<void()>& work) {
        try {
            work();
            texts.push_back({QString::fromLatin1(where) + QStringLiteral(" passed"), {}, {}});
        } catch (const BilingualError& error) {
            texts.push_back({QString::fromLatin1(where), q(error.message(Language::RU)),
                             q(error.message(Language::EN))});
        }
    };
    test_support::MemoryModuleStore store;
    // Makes the last name in the list below a duplicate; without this entry "Pump" would be an
    // ordinary free name.
    store.put("Pump", Json::object());
    // Each name is to be refused for a reason of its own: empty, 81 letters long, holding a slash,
    // equal to "Start", and already in the store.
    for (const std::string& name :
         std::vector<std::string>{"", std::string(81, 'a'), "a/b", "Start", "Pump"}) {
        refusal("library name", [&] { validate_custom_library_block_name(name, store); });
    }
    refusal("library entry", [] { update_custom_block_template(" ", Json::object()); });
    // Two input nodes and two parameter nodes, where the module save takes one of each, and a
    // block that uses "#mask" while the parameter node holds only "#ip". Several messages come out
    // of one project this way.
    const Project modules = Project::from_dict(Json::parse(R"({"nodes": [
        {"id": "i1", "params": {"module_role": "module_inputs"}},
        {"id": "i2", "params": {"module_role": "module_inputs"}},
        {"id": "p1", "params": {"module_role": "module_params", "a": "#ip"}},
        {"id": "p2", "params": {"module_role": "module_params"}},
        {"id": "b", "params": {"y": "#mask"}}]})"));
    // Called without a language, so this also requires the default to be Russian: English lines
    // here would be reported as Latin words.
    const std::vector<std::string> ru = validate_project_for_module_save(modules);
    const std::vector<std::string> en = validate_project_for_module_save(modules, Language::EN);
    // Runs to the end of the longer list and fills the gap with an empty text, so a message
    // present in one language alone is reported as missing in the other.
    for (std::size_t i = 0; i < ru.size() || i < en.size(); ++i)
        texts.push_back({QStringLiteral("module save"), i < ru.size() ? q(ru[i]) : QString(),
                         i < en.size() ? q(en[i]) : QString()});
    // No parameter node at all here, so the reference "#mask" has nothing to resolve to.
    const Project without_params = Project::from_dict(Json::parse(R"({"nodes": [
        {"id": "b", "params": {"y": "#mask"}}]})"));
    const std::vector<std::string> refs = validate_module_param_refs(without_params);
    const std::vector<std::string> refs_en =
        validate_module_param_refs(without_params, Language::EN);
    // An empty list joins to an empty text and would count as a missing language, so both calls
    // must find at least one unresolved reference.
    texts.push_back(
        {QStringLiteral("module references"), q(py::join("\n", refs)), q(py::join("\n", refs_en))});
    refusal("module facade", [&] { build_module_facade(without_params); });
    // A copy, so that the spoiled coordinates and parameters do not touch the project used above.
    Project unwritable = without_params;
    // JSON has no way to write NaN, so a block at such a position cannot be stored.
    unwritable.nodes[0].x = std::nan("");
    refusal("write limit", [&] { check_project_writable(unwritable); });
    // The position is made valid again so that the next refusal comes from the nesting depth and
    // not from the NaN.
    unwritable.nodes[0].x = 0;
    Json deep = 1;
    // Runs one time more than the limit because of the <=: with a limit of 2 the value would be
    // [[[1]]], three arrays deep.
    for (std::size_t i = 0; i <= limits::FIELD_MAX_DEPTH; ++i) deep = Json::array({deep});
    unwritable.nodes[0].params["deep"] = deep;
    refusal("write limit", [&] { check_project_writable(unwritable); });
    refusal("write size", [] { check_written_size(20, "project.json", 10); });
    return texts;
}

std::vector<Bilingual> open_error_texts(const QTemporaryDir& folder) {
    // The error of an open in each language, without the path, which is the user's.
    const auto open_error = [](const QString& path, const QString& where) {
        // Both forms start empty and stay so when the load succeeds, which the test reports as a
        // missing language.
        Bilingual text{where, {}, {}};
        for (const Language language : {Language::RU, Language::EN}) {
            try {
                JsonProjectRepository().load(to_std_string(path), nullptr, language);
            } catch (const std::exception& error) {
                (language == Language::EN ? text.en : text.ru) = q(error.what()).remove(path);
            }
        }
        return text;
    };
    const QString broken = folder.filePath(QStringLiteral("broken.lorv"));
    QFile file(broken);
    file.open(QIODevice::WriteOnly);
    file.write("not a zip archive");
    // Closed before the load below, so that the bytes are in the file when the repository opens
    // it.
    file.close();
    // Two ways to fail: an existing file whose content is no archive, and a path that is really a
    // piece of script with a line break in it.
    return {
        open_error(broken, QStringLiteral("open error")),
        open_error(QStringLiteral("print(1)\nprint(2)"), QStringLiteral("invalid project path"))};
}

QString sidebar_text(const char* language, std::string_view key) {
    // Any language other than "en" gets the Russian form, and an unknown key gives an empty text,
    // which then differs from the expected wording.
    for (const WindowTextRow& row : sidebar_text_rows())
        if (key == row.key)
            return QString::fromUtf8(QLatin1String(language) == QLatin1String("en") ? row.en
                                                                                    : row.ru);
    return {};
}

QString button_text(const QMessageBox& box, QMessageBox::StandardButton which) {
    // Qt marks the shortcut letter with &, as in "&Yes", and the mark is removed from a copy of
    // the text. The box must hold the button asked for: button() returns null for one it does not
    // have, and the result is used directly.
    return box.button(which)->text().remove(QLatin1Char('&'));
}

}  // namespace

class InterfaceLanguageTest : public QObject {
    Q_OBJECT

private slots:
    void every_text_is_in_one_language() {
        // Lives to the end of the test, since the broken archive is written in it and opened from
        // it.
        const QTemporaryDir folder;
        std::vector<Bilingual> texts = window_table_texts();
        for (auto part : {network_and_time_texts(), validation_texts(), library_and_save_texts(),
                          open_error_texts(folder)})
            texts.insert(texts.end(), part.begin(), part.end());
        // Faults are collected and shown together at the end, so one run lists every wrong text
        // instead of stopping at the first.
        QStringList faults;
        for (const Bilingual& text : texts) {
            // Catches the empty forms the collectors leave for checks that passed, as well as
            // texts lacking a translation.
            if (text.ru.isEmpty() || text.en.isEmpty())
                faults << text.where + QStringLiteral(": a language is missing");
            // The two directions differ: an English text may hold no Cyrillic at all outside
            // quotes and placeholders, while a Russian one may hold listed names and technical
            // tokens.
            for (const QString& word : cyrillic_words(text.en))
                faults << text.where + QStringLiteral(" (en): ") + word + QStringLiteral(" in ") +
                              text.en;
            for (const QString& word : latin_words(text.ru))
                faults << text.where + QStringLiteral(" (ru): ") + word + QStringLiteral(" in ") +
                              text.ru;
        }
        // The canvas's menu labels and the inject window's labels before the window hands over
        // its own: Russian.
        for (const ContextMenuText& row : context_menu_builtin_texts())
            for (const QString& word : latin_words(QString::fromUtf8(row.builtin)))
                faults << QStringLiteral("canvas menu ") + QString::fromLatin1(row.key) +
                              QStringLiteral(": ") + word;
        for (const auto& [key, label] : link_inject_default_labels())
            for (const QString& word : latin_words(label))
                faults << QStringLiteral("link inject ") + q(key) + QStringLiteral(": ") + word;
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

    // Texts first written in one language only: on a Russian interface the Russian wording
    // stays word for word, on an English one the English form is shown (the time-zone message
    // was English only and gained its Russian form).
    void one_language_texts_follow_the_interface_data() {
        QTest::addColumn<QString>("ru");
        QTest::addColumn<QString>("en");
        QTest::addColumn<QString>("shown_ru");
        QTest::addColumn<QString>("shown_en");
        // The wording is written out here and the shown text comes from the lookup, so a change in
        // the table fails until this row is changed with it.
        const auto window_row = [](const char* key, const char* ru, const char* en) {
            QTest::newRow(key) << QString::fromUtf8(ru) << QString::fromUtf8(en)
                               << window_text("ru", key) << window_text("en", key);
        };
        window_row("dlg_device_test_title", "Тест устройства", "Device test");
        window_row("dlg_device_test_workspace_text",
                   "Откройте рабочую область проекта и выберите устройство в таблице справа.",
                   "Open the project workspace and select a device in the table on the right.");
        window_row("dlg_deploy_no_device_text",
                   "Выберите строку устройства во вкладке «Устройства» (один щелчок по "
                   "имени/IP/MAC).",
                   "Select a device row on the Devices tab (single click on name/IP/MAC).");
        window_row("dlg_device_test_no_ip_text", "У устройства не задан IP или запись недоступна.",
                   "The device has no IP address or the row is unavailable.");
        window_row("dlg_deploy_title", "Деплой", "Deploy");
        window_row("dlg_deploy_workspace_text",
                   "Откройте рабочую область проекта перед выгрузкой сценария на устройство.",
                   "Open the project workspace before uploading the scenario to a device.");
        window_row("dlg_deploy_no_ip_text", "У устройства не задан IP-адрес или запись недоступна.",
                   "The device has no IP address or the row is unavailable.");
        window_row("dlg_deploy_failed_title", "Деплой на устройство", "Deploy to device");
        window_row("dlg_open_invalid_path_text",
                   "Указан недопустимый путь к файлу (например, вместо пути попал текст скрипта).",
                   "The file path is invalid (for example, script text was given instead of a "
                   "path).");
        window_row("dlg_invalid_storage_path_text",
                   "Указан недопустимый путь к файлу (например, вместо пути попал текст скрипта).",
                   "The file path is invalid (for example, script text was given instead of a "
                   "path).");
        window_row("recent_invalid_entry_text", "Некорректная запись в списке недавних проектов.",
                   "Invalid entry in the recent projects list.");
        // The placeholder is part of the table's text and is compared unfilled.
        window_row("selection_block", "Выбор: {title}", "Selection: {title}");
        QTest::newRow("sidebar name_placeholder_link")
            << "Выбрана связь"
            << "Link selected" << sidebar_text("ru", "name_placeholder_link")
            << sidebar_text("en", "name_placeholder_link");
        const std::pair<const BilingualText*, const char*> checks[] = {
            {&IFACE_NAME_ERROR, "Некорректное имя интерфейса (например eth0)."},
            {&MAC_ERROR, "MAC должен быть в виде шести октетов, например 3e:47:74:c2:f9:d9"},
            {&ADDRESS_REQUIRED, "Укажите IP-адрес."},
            {&GATEWAY_REQUIRED, "Укажите шлюз."},
            {&NETMASK_REQUIRED, "Укажите маску сети."},
            {&NAMESERVER_REQUIRED, "Укажите DNS (nameserver)."}};
        // The row is named by its Russian wording. The English text is taken from the table on
        // both sides, so these rows fix the Russian form.
        for (const auto& [text, ru] : checks)
            QTest::newRow(ru) << QString::fromUtf8(ru) << q(text->en) << q(text->ru) << q(text->en);
        // The Russian text quotes the zone name in «…», which is how its English words get past
        // latin_words.
        QTest::newRow("time zone")
            << "Выберите часовой пояс из списка (например, «UTC+03:00 Moscow Time»)."
            << "Select a timezone from the list (e.g. UTC+03:00 Moscow Time)."
            << q(TIMEZONE_INPUT_ERROR.ru) << q(TIMEZONE_INPUT_ERROR.en);
        // The empty second value appears as DNS=(нет) in Russian and DNS=(none) in English. Only
        // the first line of the probe is compared.
        const DeviceSettingsProbe probe{"10.0.0.1", "", "Europe/Moscow", "2024-05-01 12:00:00", ""};
        QTest::newRow("probe line")
            << "Сеть: с устройства — gateway=10.0.0.1, DNS=(нет), TZ=Europe/Moscow, "
               "время=2024-05-01 12:00:00"
            << "Network: from the device — gateway=10.0.0.1, DNS=(none), TZ=Europe/Moscow, "
               "time=2024-05-01 12:00:00"
            << q(probe_log_lines(probe, Language::RU).front())
            << q(probe_log_lines(probe, Language::EN).front());
        // A project with no blocks gives a report with a single error, which shows the heading and
        // the item wording together.
        const ValidationResult empty =
            validate_project_for_deploy(Project{}, test_support::MemoryModuleStore());
        QTest::newRow("validation report") << "Ошибки:\n- Проект не содержит блоков."
                                           << "Errors:\n- The project has no blocks."
                                           << q(format_validation_report(empty, Language::RU))
                                           << q(format_validation_report(empty, Language::EN));
    }
    void one_language_texts_follow_the_interface() {
        QFETCH(QString, ru);
        QFETCH(QString, en);
        QFETCH(QString, shown_ru);
        QFETCH(QString, shown_en);
        QCOMPARE(shown_ru, ru);
        QCOMPARE(shown_en, en);
    }

    // The checks above catch what they are meant to.
    void word_checks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("cyrillic");
        QTest::addColumn<QStringList>("latin");
        QTest::newRow("mixed Russian")
            << "Выберите блок на canvas" << QStringList{"Выберите", "блок", "на"}
            << QStringList{"canvas"};
        // "SSH," loses its comma and is a listed name; the path, "prog1.py" and "in_1" are
        // technical. The colon of "Сеть:" stays because cyrillic_words does not trim.
        QTest::newRow("names and paths")
            << "Сеть: запись /etc/network/interfaces по SSH, prog1.py, in_1"
            << QStringList{"Сеть:", "запись", "по"} << QStringList{};
        // The quoted command and the placeholder are both removed before the Cyrillic words are
        // read; for the Latin words the braces alone make {host} technical.
        QTest::newRow("quotes and placeholders")
            << "Команда «sudo reboot» для {host}" << QStringList{"Команда", "для"} << QStringList{};
        QTest::newRow("English") << "Project already open: {path}" << QStringList{}
                                 << QStringList{"Project", "already", "open"};
    }

    void word_checks() {
        QFETCH(QString, text);
        QFETCH(QStringList, cyrillic);
        QFETCH(QStringList, latin);
        QCOMPARE(cyrillic_words(text), cyrillic);
        QCOMPARE(latin_words(text), latin);
    }

    // A box with standard buttons built while the window is Russian has Russian buttons; after a
    // switch to English, English ones; a box with buttons of its own keeps their texts.
    void standard_buttons_follow_the_language() {
        // Has to come first: the settings written next, and those the window reads, must land in
        // the temporary folders and not in the user's own.
        orvs_test::IsolatedUserFolders folders;
        // Stored before the window is built, because the window takes its language from the
        // settings during construction. The temporary QSettings is gone at the end of the
        // statement, with its value written out.
        QSettings(QStringLiteral("ORVS"), QStringLiteral("Desktop"))
            .setValue(QStringLiteral("ui_language"), QStringLiteral("ru"));
        MainWindow window;
        QVERIFY(qt_translation_installed());
        {
            QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("x"),
                            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, &window);
            QCOMPARE(button_text(box, QMessageBox::Yes), QStringLiteral("Да"));
            QCOMPARE(button_text(box, QMessageBox::No), QStringLiteral("Нет"));
            QCOMPARE(button_text(box, QMessageBox::Cancel), QStringLiteral("Отмена"));
            // Added to a box that already has translated standard buttons, to show that the
            // translation leaves a caller's own text as it is.
            QPushButton* own = box.addButton(QStringLiteral("Закрыть без сохранения"),
                                             QMessageBox::DestructiveRole);
            QCOMPARE(own->text(), QStringLiteral("Закрыть без сохранения"));
        }
        window.panels()->apply_language(QStringLiteral("en"));
        // Qt's own texts are English in its source, so English needs no translator and the Russian
        // one has to be gone.
        QVERIFY(!qt_translation_installed());
        {
            // A new box is made because the switch is checked on boxes built after it; the first
            // one was destroyed at the end of its block.
            QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("x"),
                            QMessageBox::Yes | QMessageBox::No, &window);
            QCOMPARE(button_text(box, QMessageBox::Yes), QStringLiteral("Yes"));
            QCOMPARE(button_text(box, QMessageBox::No), QStringLiteral("No"));
        }
        // The window is a local variable, so Qt must not delete it on a close as it would a heap
        // object.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
    }
};

ORVS_QTEST_MAIN(InterfaceLanguageTest, false)
#include "test_interface_language.moc"
