// Writes player scripts and engine bundles for the Python tests, with the generator and the
// embedded interpreter's compile check as the deployment uses them.
//
//   player_script_tool script <project.json> <out.py> [--language L] [--modules M.json]
//                             [--engine-source DIR]
//   player_script_tool body <project.json> <out.py> [--modules M.json]
//   player_script_tool bundle <out.py> [--engine-source DIR]
//
// M.json maps a module name to {"project": {...}, "facade": {...}}.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "core/block_function_check.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "memory_module_store.hpp"
#include "models/json_reader.hpp"
#include "models/language.hpp"
#include "player/codegen.hpp"
#include "player/runtime_bundle.hpp"
#include "storage/paths.hpp"

namespace {

// Turns a project file into a generated Python file, or writes the engine bundle alone, as the
// first argument selects. main sets up the log folder and the interpreter, then run sorts the
// arguments, fills an in-memory module store and hands the generator's text to write_file. Exit
// status is 0 on success, 2 for wrong usage and 1 when anything below run throws.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One check after the write also covers a file that could not be opened, since the stream stays
// failed from then on.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

int run(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: player_script_tool script|body|bundle ...\n";
        return 2;
    }
    const std::string command = argv[1];
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option takes the next argument as its value, whatever that is: "p.json out.py
        // --language en" gives two positionals and one option. With nothing after it, "--language"
        // becomes a third positional, and the count check below then returns 2.
        if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
            options[arg] = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    orvs::test_support::MemoryModuleStore store;
    if (options.count("--modules")) {
        const orvs::Json modules = orvs::py::json_loads(read_file(options["--modules"]));
        for (const auto& [name, entry] : modules.items()) {
            // A module without "project" makes at() throw and ends the run with status 1; a
            // missing "facade" becomes an empty object.
            store.put(name, entry.at("project"), entry.value("facade", orvs::Json::object()));
        }
    }
    std::optional<std::filesystem::path> engine_source;
    if (options.count("--engine-source")) engine_source = options["--engine-source"];
    const auto check = orvs::embedded_block_function_check();

    // Handled before the two-path check because a bundle needs no project, only the output path.
    if (command == "bundle" && positional.size() == 1) {
        write_file(positional[0], orvs::assemble_standalone_runtime_source(engine_source));
        return 0;
    }
    if (positional.size() != 2) {
        std::cerr << "expected <project.json> <out.py>\n";
        return 2;
    }
    const orvs::Project project = orvs::project_from_json_text(read_file(positional[0]));
    if (command == "script") {
        const orvs::Language language =
            orvs::language_from_setting(options.count("--language") ? options["--language"] : "ru");
        write_file(positional[1], orvs::generate_device_deploy_script(project, store, check,
                                                                      language, engine_source));
        return 0;
    }
    if (command == "body") {
        write_file(positional[1], orvs::generate_project_script(project, store, check));
        return 0;
    }
    std::cerr << "unknown command " << command << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The diagnostics log of this helper goes to a temporary folder, never into the checkout.
    QCoreApplication app(argc, argv);
    QTemporaryDir log_dir;
    // These roots are in force just for the first log line and are cleared before any command
    // runs.
    orvs::set_storage_roots(
        orvs::StorageRoots{orvs::orvs_repo_root(), log_dir.path().toStdString()});
    orvs::append_log_line("player_script_tool started");
    orvs::set_storage_roots(std::nullopt);
    // Declared outside the try block so that the interpreter outlives the whole of run, including
    // the compile check handed to the generator.
    orvs::EmbeddedPython python;
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "player_script_tool: " << error.what() << "\n";
        return 1;
    }
}
