// What a deployment writes and reads without a device: the unit and drop-in texts, the verify
// script's outcomes, the compile check, the shell quoting, the known hosts the player carries,
// and the read-back snapshot of an embedded project.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "branding.hpp"
#include "io/deploy.hpp"
#include "io/ssh_client.hpp"
#include "models/pytext.hpp"

namespace orvs {
namespace {

// QProcess wants an application object.
int app_argc = 1;
// QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these
// variables sit at namespace scope and come before `app`, which is built from them before any test
// runs.
char app_name[] = "test_deploy_texts";
char* app_argv[] = {app_name, nullptr};
const QCoreApplication app(app_argc, app_argv);

// Splits the text at its line feeds and leaves each feed out. "a\nb\n" gives {"a", "b"}; "a\nb"
// gives {"a"} and a failed expectation, since the unfinished "b" is not returned. An empty text
// passes and gives an empty list, so callers that index the result check its size first.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // After the last match `start` stands just behind the final line feed. EXPECT is used because
    // gtest's ASSERT macros cannot return from a function that has a return value.
    EXPECT_EQ(start, text.size()) << "the text ends with a line feed";
    return lines;
}

TEST(DeployTexts, UnitHasItsTwentyLinesAndQuotesTheHomeFolderForSystemd) {
    const auto lines = lines_of(_systemd_unit("/root"));
    // ASSERT stops the test here on a wrong count, so the fixed indexes below, up to 19, stay
    // within the vector.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "[Unit]");
    EXPECT_EQ(lines[6], "WorkingDirectory=/com/programms");
    EXPECT_EQ(lines[12],
              "# Файловый лог: /com/programms/logs/orvs_YYYY-MM-DD.log (новый файл каждый день, "
              "30 суток). См. ORVS_RUNTIME_LOG_* в drop-in.");
    EXPECT_EQ(lines[13], "RestartSec=10");
    EXPECT_EQ(lines[14], "Restart=always");
    EXPECT_EQ(lines[16],
              "# Порт отладки TCP (и опционально PYTHONPATH): drop-in "
              "orv_prog1.service.d/98-pythonpath.conf");
    EXPECT_EQ(lines[19], "WantedBy=multi-user.target");
    // Pairs of home folder and the ExecStart line it must give. A trailing slash is not doubled,
    // "/" adds no second slash, and a blank puts the interpreter path in double quotes. systemd
    // expands "%" specifiers and "$" variables in ExecStart, so both characters have to be written
    // twice to reach the path as themselves.
    const std::pair<std::string, std::string> homes[] = {
        {"/root", "ExecStart=/root/py_envs/bin/python3 /com/programms/prog1.py"},
        {"/home/orv/", "ExecStart=/home/orv/py_envs/bin/python3 /com/programms/prog1.py"},
        {"/", "ExecStart=/py_envs/bin/python3 /com/programms/prog1.py"},
        {"/home/a b", "ExecStart=\"/home/a b/py_envs/bin/python3\" /com/programms/prog1.py"},
        {"/home/100%", "ExecStart=/home/100%%/py_envs/bin/python3 /com/programms/prog1.py"},
        {"/home/$x", "ExecStart=/home/$$x/py_envs/bin/python3 /com/programms/prog1.py"},
    };
    for (const auto& [home, exec_start] : homes) {
        // Index 15 is the ExecStart line, the one that depends on the home folder.
        EXPECT_EQ(lines_of(_systemd_unit(home))[15], exec_start) << home;
    }
    EXPECT_EQ(service_drop_in_text(),
              "[Service]\nEnvironment=ORVS_PLAYER_DEBUG_PORT=9799\n"
              "Environment=ORVS_RUNTIME_LOG_DIR=/com/programms/logs\n"
              "Environment=ORVS_RUNTIME_LOG_RETENTION_DAYS=30\n");
}

TEST(DeployTexts, HomeFoldersAndShellArguments) {
    // Blanks, percent signs and letters outside ASCII are accepted, because the unit text can
    // carry them quoted or escaped.
    for (const char* home : {"/root", "/home/a b", "/home/100%", "/home/пользователь"}) {
        EXPECT_TRUE(is_usable_home_folder(home)) << home;
    }
    // Refused are the empty and the relative path, both kinds of quote, the backslash and control
    // characters, DEL (0x7f) among them. A line feed, for one, would end the ExecStart line early.
    for (const char* home : {"", "relative", "/home/a\nb", "/home/a\"b", "/home/a'b", "/home/a\\b",
                             "/home/a\tb", "/home/\x7f"}) {
        EXPECT_FALSE(is_usable_home_folder(home)) << home;
    }
    EXPECT_EQ(shell_quote("/root/py_envs/bin/python3"), "/root/py_envs/bin/python3");
    // Holds the punctuation that shell_quote leaves bare next to letters and digits; a word made
    // of nothing else comes back unchanged.
    EXPECT_EQ(shell_quote("a@b%c+d=e:f,g.h/i-j_k"), "a@b%c+d=e:f,g.h/i-j_k");
    EXPECT_EQ(shell_quote("/home/a b/x"), "'/home/a b/x'");
    // A single quote cannot stand inside a single-quoted shell word, so the word is closed, the
    // quote is added in double quotes, and the word is opened again: 'it' then "'" then 's'.
    EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
    // Without the pair of quotes an empty argument would vanish from the command line and shift
    // those after it.
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("$(reboot)"), "'$(reboot)'");
    // shell_single_quote adds the quotes even to a word that shell_quote would leave bare.
    EXPECT_EQ(shell_single_quote("plain"), "'plain'");
}

// Runs the verify script in `folder` with the system Python: (exit status, output lines).
std::pair<int, std::vector<std::string>> run_verify(const QString& folder) {
    // The script is written anew on each call; WriteOnly truncates the copy left by an earlier run
    // in the same folder.
    QFile script(QDir(folder).filePath("orvs_deploy_verify.py"));
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(_DEPLOY_VERIFY_PY.data(), static_cast<qint64>(_DEPLOY_VERIFY_PY.size()));
    // Closing flushes the buffered bytes to disk before Python opens the file.
    script.close();
    QProcess python;
    python.setWorkingDirectory(folder);
    python.start(ORVS_PYTHON_EXECUTABLE, {script.fileName()});
    // The exit code and the whole output are there once the process has ended; the wait gives up
    // after 30 seconds.
    EXPECT_TRUE(python.waitForFinished(30000));
    // Standard error is not part of the result, so a Python traceback shows up here as an
    // unexpected exit code or line count.
    return {python.exitCode(), lines_of(python.readAllStandardOutput().toStdString())};
}

// Three runs in one folder go through the outcomes in order: exit status 1 without prog1.py, 2
// with a file that lacks the engine marker, 0 once the marker is there. Each step builds on the
// files of the one before.
TEST(DeployTexts, VerifyScriptReportsTheScriptAndItsEngineMarker) {
    QTemporaryDir folder;
    auto [missing, missing_lines] = run_verify(folder.path());
    EXPECT_EQ(missing, 1);
    ASSERT_EQ(missing_lines.size(), 4u);
    // rfind(prefix, 0) == 0 tests for a prefix. The rest of this line is the time of the run and
    // cannot be compared.
    EXPECT_EQ(missing_lines[0].rfind("[ORVS verify] Время: ", 0), 0u);
    // The temporary folder may be reached through a symbolic link, so the expected path is
    // resolved first.
    EXPECT_EQ(missing_lines[2], "[ORVS verify] Каталог программы на устройстве: " +
                                    QDir(folder.path()).canonicalPath().toStdString());
    EXPECT_EQ(missing_lines[3], "[ORVS verify] Файл prog1.py: не найден");

    QFile prog1(QDir(folder.path()).filePath("prog1.py"));
    ASSERT_TRUE(prog1.open(QIODevice::WriteOnly));
    // The byte 0xff is not valid UTF-8, so the script has to cope with a file it cannot decode
    // strictly. The size reported below counts bytes: 18 for the print call, its line feed, 0xff
    // and the last line feed make 21.
    prog1.write("print('no engine')\n\xff\n");
    prog1.close();
    auto [bare, bare_lines] = run_verify(folder.path());
    EXPECT_EQ(bare, 2);
    ASSERT_EQ(bare_lines.size(), 5u);
    EXPECT_EQ(bare_lines[3], "[ORVS verify] Файл prog1.py: найден, 21 байт");
    EXPECT_EQ(bare_lines[4],
              "[ORVS verify] prog1.py без встроенного рантайма (_LIGHT_RUNTIME_ZLIB_B64 не "
              "найден).");

    // Append keeps the earlier content, so the marker must be found behind the undecodable byte.
    ASSERT_TRUE(prog1.open(QIODevice::Append));
    prog1.write("_LIGHT_RUNTIME_ZLIB_B64 = \"eJw=\"\n");
    prog1.close();
    auto [good, good_lines] = run_verify(folder.path());
    EXPECT_EQ(good, 0);
    ASSERT_EQ(good_lines.size(), 5u);
    EXPECT_EQ(good_lines[4], "[ORVS verify] Маркер автономного рантайма: OK.");
}

TEST(DeployTexts, CompileCheckNamesTheLineOfTheFault) {
    // nullopt means that the text compiles.
    EXPECT_EQ(compile_check_script("x = 1\nprint(x)\n", Language::RU), std::nullopt);
    const auto fault = compile_check_script("x = 1\n\ndef broken(:\n    pass\n", Language::EN);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->rfind("prog1.py does not compile (line 3): ", 0), 0u) << *fault;
    // A control character and a byte that is not UTF-8 must still end in a readable message; the
    // line number is left open.
    const auto russian = compile_check_script("\x01\xff(", Language::RU);
    ASSERT_TRUE(russian);
    EXPECT_EQ(russian->rfind("prog1.py не компилируется (строка ", 0), 0u) << *russian;
}

// Builds the assignment line that the snapshot functions look for: the project's JSON as Base64
// between double quotes. The part up to and including the opening quote is 21 characters long,
// which HeaderOfAScript relies on.
std::string header(const Json& project) {
    const std::string json = project.dump();
    return "_ORVS_PROJECT_B64 = \"" + QByteArray::fromStdString(json).toBase64().toStdString() +
           "\"\n";
}

// The player's known hosts hold the stored keys of the blocks the engine runs as SSH clients,
// which their title alone may make one (the kind rule's own table is shared with the engine).
TEST(DeployTexts, PlayerKnownHostsHoldTheBlocksThatRunAsSsh) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("known_hosts"));
    // Begins with a blank and ends with a line feed, so a host pattern put in front of it makes a
    // complete known_hosts line.
    const std::string key =
        " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOvb0mwJ0Yb6uD5yXyQ8KpvX4m2l0k0J\n";
    {
        // The inner scope closes the file, and so flushes it, before the store reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // All six hosts have a stored key, so a host left out of the result was left out for its
        // kind and not for want of a key.
        for (const char* pattern :
             {"10.0.0.1", "10.0.0.2", "10.0.0.3", "[10.0.0.4]:2222", "10.0.0.5", "10.0.0.6"})
            file.write((pattern + key).c_str());
    }
    struct Block {
        const char* block_type;
        const char* title;
        Json connection_type;
        const char* address;
        Json port;
        bool taken;
    };
    // The title can overrule the stored connection type both ways: "SSH to the router" counts
    // despite tcp, "tcp server" does not count despite ssh. Blanks and capitals around the type
    // names do not matter, the Russian block type works too, and a logic block stays out whatever
    // its title says.
    const std::vector<Block> blocks = {
        {"connection", "link", "ssh", "10.0.0.1", 22, true},
        {"connection", "SSH to the router", "tcp", "10.0.0.2", nullptr, true},
        {"connection", "tcp server", "ssh", "10.0.0.3", nullptr, false},
        {" Подключения ", "gateway", " SSH ", "10.0.0.4", "2222", true},
        {"logic", "ssh", "ssh", "10.0.0.5", nullptr, false},
        {"connection", "link", nullptr, "10.0.0.6", nullptr, false},
    };
    Project project;
    std::string expected;
    for (const Block& block : blocks) {
        Node node;
        node.id = block.address;
        node.block_type = block.block_type;
        node.title = block.title;
        node.params = Json{{"address", block.address}};
        // A null in the table means that the parameter is absent, not that it is stored as null.
        if (!block.connection_type.is_null())
            node.params["connection_type"] = block.connection_type;
        if (!block.port.is_null()) node.params["port"] = block.port;
        project.nodes.push_back(node);
        // Just the string port is parsed here; null and numbers fall back to 22, which fits the
        // one numeric port in the table. A row with another numeric port would need this line
        // extended.
        const std::string pattern = KnownHostsStore::host_pattern(
            block.address, block.port.is_string() ? std::stoi(block.port.get<std::string>()) : 22);
        // Lines are collected in block order, so the comparison below also fixes the order of the
        // output.
        if (block.taken) expected += pattern + key;
    }
    EXPECT_EQ(player_known_hosts_text(project, KnownHostsStore(path.toStdString())), expected);
}

TEST(DeployedSnapshot, FunctionsOfAProjectDictionary) {
    const Json project = Json::parse(R"({
        "name": "  Plant  ",
        "nodes": [
            {"id": "b", "title": " second "},
            "not a node",
            {"id": "a", "title": null},
            {"id": 7, "title": 1.5},
            {"id": "b", "title": "first b was earlier"},
            {"title": "no id"},
            42
        ]})");
    // Counts the entries of "nodes" as they are, the string and the number 42 included.
    EXPECT_EQ(project_block_count_from_dict(project), 7);
    EXPECT_EQ(project_title_from_project_dict(project), "Plant");
    // Entries that are not objects drop out, leaving five of the seven. A missing id and a null
    // title become empty strings, numbers become text and titles are trimmed. The two "b" entries
    // keep their order in the document, where sorting by title too would put "first b was earlier"
    // ahead of "second".
    const DeployedBlocksSnapshot::Pairs expected = {
        {"", "no id"}, {"7", "1.5"}, {"a", ""}, {"b", "second"}, {"b", "first b was earlier"}};
    EXPECT_EQ(sorted_block_id_title_pairs_from_project_dict(project), expected);
    const auto snapshot = DeployedBlocksSnapshot::from_project_dict(project);
    EXPECT_EQ(snapshot, DeployedBlocksSnapshot(7, "Plant", expected));

    // A value of the wrong shape counts as an empty project here and raises no error, unlike the
    // loader tested in HeaderOfAScript.
    for (const char* odd : {R"([])", R"("text")", R"({"nodes": {}})", R"({"name": null})"}) {
        const Json value = Json::parse(odd);
        EXPECT_EQ(project_block_count_from_dict(value), 0) << odd;
        EXPECT_TRUE(sorted_block_id_title_pairs_from_project_dict(value).empty()) << odd;
        EXPECT_EQ(project_title_from_project_dict(value), "") << odd;
    }
}

TEST(DeployedSnapshot, PositionsAndLinksPlayNoPartButTitlesDo) {
    Project project;
    project.name = " Line ";
    Node a;
    a.id = "n2";
    a.title = "Pump";
    Node b;
    b.id = "n1";
    b.title = " Valve ";
    // The nodes go in as n2, n1 and are expected as n1, n2, so the order of blocks in the project
    // does not affect the comparison.
    project.nodes = {a, b};
    const EmptyModuleStore store;
    const auto snapshot = deploy_comparison_snapshot_from_project(project, store);
    EXPECT_EQ(snapshot, DeployedBlocksSnapshot(2, "Line", {{"n1", "Valve"}, {"n2", "Pump"}}));
    // The snapshot read back from a script must equal the one taken from the open project, or an
    // unchanged deployment would look different.
    EXPECT_EQ(snapshot_from_prog1_text(header(project.to_dict())), snapshot);

    // Both variants start from copies of the same project, so each differs from the first snapshot
    // by its own edits alone.
    Project moved = project;
    moved.nodes[0].x += 300;
    moved.links.push_back(Link{});
    EXPECT_EQ(deploy_comparison_snapshot_from_project(moved, store), snapshot);
    Project retitled = project;
    retitled.nodes[1].title = "Valve 2";
    EXPECT_NE(deploy_comparison_snapshot_from_project(retitled, store), snapshot);
}

TEST(DeployedSnapshot, HeaderOfAScript) {
    const Json small = Json::parse(R"({"name": "s", "nodes": [{"id": "x", "title": "X"}]})");
    // The first line that matches counts; a mention without the value does not.
    const std::string script = "# _ORVS_PROJECT_B64 is below\n_ORVS_PROJECT_B64 = \"\"\n" +
                               header(small) + header(Json::parse(R"({"nodes": []})"));
    // The 1 comes from `small`; the header after it holds no nodes and would give 0.
    EXPECT_EQ(project_block_count_from_prog1_text(script), 1);
    // substr(21) cuts the name, the equals sign and the opening quote from the header, leaving the
    // Base64 and its closing quote. The name then stands before a line feed and a tab, so any
    // whitespace around the equals sign must be accepted.
    EXPECT_EQ(
        project_block_count_from_prog1_text("_ORVS_PROJECT_B64\n=\t\"" + header(small).substr(21)),
        1);

    // Megabytes of Base64 in one capture.
    Json big = Json::object();
    big["nodes"] = Json::array();
    // The titles alone make 3.2 million characters before Base64 adds its third.
    for (int i = 0; i < 40000; ++i) {
        big["nodes"].push_back(
            {{"id", "node-" + std::to_string(i)}, {"title", std::string(80, 'x')}});
    }
    EXPECT_EQ(project_block_count_from_prog1_text("# big\n" + header(big)), 40000);

    const std::string display = APP_DISPLAY_NAME;
    // Each refusal in both languages: what() is the Russian text.
    struct Failure {
        // Both texts are prefixes, because the invalid JSON message goes on with details after its
        // colon.
        std::string script, ru, en;
    };
    const Failure failures[] = {
        {"print('no header')\n", "prog1.py не содержит встроенного проекта " + display,
         "prog1.py holds no embedded " + display + " project"},
        {"", "prog1.py не содержит встроенного проекта " + display,
         "prog1.py holds no embedded " + display + " project"},
        {"_ORVS_PROJECT_B64 = \"@@@@\"\n", "встроенный проект: неверный Base64",
         "embedded project: invalid Base64"},
        {"_ORVS_PROJECT_B64 = \"" + QByteArray("not json").toBase64().toStdString() + "\"\n",
         "встроенный проект: неверный JSON: ", "embedded project: invalid JSON: "},
        {header(Json::array({1, 2})), "Встроенный проект " + display + " имеет неверный формат",
         "The embedded " + display + " project has a wrong format"},
    };
    for (const Failure& failure : failures) {
        try {
            load_embedded_project_dict_from_prog1_text(failure.script);
            // Without this line a call that does not throw would pass unnoticed.
            ADD_FAILURE() << "no error for " << failure.script;
        } catch (const BilingualError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(failure.ru, 0), 0u) << error.what();
            // Pins what() to the full Russian message, not just to the prefix.
            EXPECT_EQ(error.message(Language::RU), error.what());
            const std::string en = error.message(Language::EN);
            EXPECT_EQ(en.rfind(failure.en, 0), 0u) << en;
        }
    }
}

}  // namespace
}  // namespace orvs
