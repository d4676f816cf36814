// Reads and writes a generated project of 5,000 blocks and 5,000 links in C++ and, in the same
// run, in the engine package, and prints both times and their ratio.
//
//   read:  parse JSON text + Project::from_dict  vs  json.loads + Project.from_dict
//   write: project_to_json_text (the direct writer)  vs  to_dict + json.dumps(indent=2,
//          ensure_ascii=False); and, for comparison, Project::to_dict + py::json_dumps_indent2

#include <QByteArray>
#include <QCryptographicHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "models/json_writer.hpp"
#include "models/project.hpp"

using namespace orvs;

namespace {

// Builds one large project as JSON, times reading and writing it in C++, then gives the same text
// and repeat count to a Python script for its times. The data runs in a chain: the generated text
// is parsed into a Project, and both C++ writers serialize that Project. The written texts are
// compared as well, and a mismatch makes the exit code 1.
constexpr int BLOCKS = 5000;
constexpr int LINKS = 5000;
// Drives best_ms and is also passed to the script, so both sides are asked for the same number of
// runs.
constexpr int REPEAT = 7;

// Values depend only on the index, so each run of the program yields the same text.
Json generated_project() {
    Json nodes = Json::array();
    for (int i = 0; i < BLOCKS; ++i) {
        // Adding i to a twelve-digit base keeps the last group at twelve digits: block 4999 ends
        // in 100000004999.
        const std::string id = "7c1e4a52-0000-4000-8000-" + std::to_string(100000000000 + i);
        Json params = Json::object();
        params["address"] = "192.168.1." + std::to_string(i % 250);
        params["port"] = 502 + i % 10;
        params["timeout"] = 1.5 + i % 3;
        params["note"] = "Насос №" + std::to_string(i) + " — подача";
        params["flags"] = Json::array({1, 2.25, "x", nullptr, true});
        // Python writes 1e16 and 1e-05 with an exponent, so the text comparison in main also
        // covers float formatting.
        params["limits"] = Json::object({{"min", -10}, {"max", 1e16}, {"step", 1e-05}});
        Json n = Json::object();
        n["id"] = id;
        // The test for 9 comes first, so block 45, divisible by both 9 and 5, is init.
        n["block_type"] = i % 9 == 0 ? "init" : (i % 5 == 0 ? "connection" : "logic");
        n["title"] = "Блок " + std::to_string(i);
        n["x"] = (i % 80) * 220;
        // Integer division picks the row before the float factor applies: block 165 gets x 1100
        // and y 281.0.
        n["y"] = (i / 80) * 140.5;
        n["params"] = params;
        n["inputs"] = Json::array({"enable", "in_1", "in_2"});
        n["outputs"] = Json::array({"", "out_1", "out_2"});
        n["alias_inputs"] = Json::object({{"enable", ""}, {"in_1", "Вход"}, {"in_2", ""}});
        n["alias_outputs"] = Json::object({{"", ""}, {"out_1", "Выход"}, {"out_2", ""}});
        n["log_inputs"] = Json::object({{"enable", false}, {"in_1", true}, {"in_2", false}});
        n["log_outputs"] = Json::object({{"", false}, {"out_1", false}, {"out_2", true}});
        n["input_types"] = Json::object({{"enable", "Int"}, {"in_1", "Any"}, {"in_2", "Bool"}});
        n["output_types"] = Json::object({{"", "Any"}, {"out_1", "Any"}, {"out_2", "Int"}});
        n["store_in_db"] = i % 4 == 0 ? Json::array({"in_2"}) : Json::array();
        n["code"] =
            "value = ctx.get('in_1')\nif value:\n    ctx.set('out_1', value)  # «значение»\n";
        n["locked"] = i % 11 == 0;
        n["commented"] = false;
        // Both arms are wrapped in Json; a bare string and nullptr would share the type const
        // char*, giving a null pointer instead of a JSON null.
        n["library_source_id"] = i % 3 == 0 ? Json("Custom_Code") : Json(nullptr);
        n["sheet_name"] = i % 2 ? "List_1" : "Лист 2";
        nodes.push_back(std::move(n));
    }
    Json links = Json::array();
    for (int i = 0; i < LINKS; ++i) {
        const int from = i % BLOCKS;
        // 7 shares no factor with 5000, so every block receives exactly one link, and none links
        // to itself: link 4999 goes to block 4994.
        const int to = (i * 7 + 1) % BLOCKS;
        links.push_back(Json::object({
            {"id", "link-" + std::to_string(i)},
            {"source_node_id", nodes[from]["id"]},
            {"target_node_id", nodes[to]["id"]},
            {"source_port", "out_1"},
            {"target_port", i % 2 ? "in_1" : "in_2"},
            {"commented", i % 13 == 0},
        }));
    }
    Json meta = Json::object();
    meta["sheet_names"] = Json::array({"List_1", "Лист 2"});
    meta["sheet_name"] = "List_1";
    meta["canvas_annotations_v1"] = Json::array();
    return Json::object({{"version", "1.0"},
                         {"name", "Большой проект"},
                         {"nodes", nodes},
                         {"links", links},
                         {"meta", meta}});
}

// Keeps the smallest of REPEAT times, since delays from other processes only add to a run. The
// callable is run each time, so it must be repeatable.
template <typename F>
double best_ms(F&& f) {
    double best = 1e300;
    for (int i = 0; i < REPEAT; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::string text = py::json_dumps_indent2(generated_project());
    QTemporaryDir dir;
    const std::string path = dir.filePath("bench_project.json").toStdString();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python starts.
    std::ofstream(path, std::ios::binary) << text;

    Project project;
    // The project left by the last run feeds both writers below.
    const double cpp_read = best_ms([&] { project = project_from_json_text(text); });
    std::string written;
    const double cpp_write = best_ms([&] { written = project_to_json_text(project); });
    std::string via_dict;
    const double cpp_write_via_dict =
        best_ms([&] { via_dict = py::json_dumps_indent2(project.to_dict()); });
    const QByteArray cpp_sha =
        QCryptographicHash::hash(QByteArray::fromStdString(written), QCryptographicHash::Sha256)
            .toHex();

    QProcess python;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", ORVS_PYTHON_DIR);
    env.insert("PYTHONDONTWRITEBYTECODE", "1");
    python.setProcessEnvironment(env);
    python.start(ORVS_PYTHON_EXECUTABLE, {QString(ORVS_BENCH_DIR) + "/model_roundtrip.py",
                                          QString::fromStdString(path), QString::number(REPEAT)});
    // The wait, ten minutes at most, also fails when the interpreter never started; the error text
    // may then be empty.
    if (!python.waitForFinished(600000) || python.exitCode() != 0) {
        std::fprintf(stderr, "python side failed: %s\n", python.readAllStandardError().constData());
        return 1;
    }
    const Json py_result = Json::parse(python.readAllStandardOutput().toStdString());
    const double py_read = py_result["read_ms"].get<double>();
    const double py_write = py_result["write_ms"].get<double>();

    std::printf("project: %d blocks, %d links, %.2f MB of JSON text (best of %d runs)\n", BLOCKS,
                LINKS, text.size() / 1e6, REPEAT);
    std::printf("%-8s %12s %12s %10s\n", "", "C++ ms", "Python ms", "ratio");
    // Ratios are Python time over C++ time: 40 ms against 10 ms prints 4.0x.
    std::printf("%-8s %12.2f %12.2f %9.1fx\n", "read", cpp_read, py_read, py_read / cpp_read);
    std::printf("%-8s %12.2f %12.2f %9.1fx\n", "write", cpp_write, py_write, py_write / cpp_write);
    std::printf("%-8s %12.2f %12.2f %9.1fx   (to_dict + json_dumps_indent2)\n", "write'",
                cpp_write_via_dict, py_write, py_write / cpp_write_via_dict);
    std::printf("%-8s %12.2f %12.2f %9.1fx\n", "total", cpp_read + cpp_write, py_read + py_write,
                (py_read + py_write) / (cpp_read + cpp_write));
    // The script's digest must match the direct writer's text, and the to_dict route must give
    // that same text.
    const bool same =
        py_result["sha256"].get<std::string>() == cpp_sha.toStdString() && via_dict == written;
    std::printf("written text identical in both languages: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
