// Figures of the diagnostics log: lines per second through append_log_line from one and from
// eight threads, and "orvs.net" records through the embedded interpreter compared with Python's
// own logging.FileHandler writing a plain file in the same run.
#include <pybind11/embed.h>

#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "storage/paths.hpp"

namespace pyb = pybind11;
using namespace std::chrono;

namespace {

// Returns the combined rate of all writers, not the rate of each: 8 threads with 100,000 lines
// each count as 800,000 lines over one wall-clock span, which includes starting and joining the
// threads.
double lines_per_second(int threads, int lines_per_thread) {
    const auto start = steady_clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it while earlier threads may
        // still be reading theirs.
        writers.emplace_back([t, lines_per_thread] {
            const std::string prefix = "bench thread " + std::to_string(t) + " line ";
            for (int i = 0; i < lines_per_thread; ++i) {
                orvs::append_log_line(prefix + std::to_string(i));
            }
        });
    }
    // Joining comes before the second clock reading so that every append has returned, and a
    // std::thread destroyed while still joinable would terminate the process.
    for (std::thread& writer : writers) writer.join();
    const double seconds = duration<double>(steady_clock::now() - start).count();
    return threads * static_cast<double>(lines_per_thread) / seconds;
}

// Expects plain_path in its globals and leaves python_rate and file_handler_rate there. It gives
// "orvs.net" no handler or level, so that figure depends on the logging setup already in the
// interpreter. Each logger gets 2,000 unrecorded records first.
constexpr const char* PYTHON_BENCH = R"(
import logging
import time

def _rate(logger, count):
    start = time.perf_counter()
    for i in range(count):
        logger.debug("send %d bytes to %s", i, "127.0.0.1:9000")
    return count / (time.perf_counter() - start)

_plain = logging.getLogger("bench.plain_file")
_plain.setLevel(logging.DEBUG)
_plain.propagate = False
_file_handler = logging.FileHandler(plain_path, encoding="utf-8")
_file_handler.setFormatter(logging.Formatter("%(asctime)s [%(levelname)s] %(message)s",
                                             "%Y-%m-%d %H:%M:%S"))
_plain.addHandler(_file_handler)
_net = logging.getLogger("orvs.net")
_rate(_net, 2000)
_rate(_plain, 2000)
python_rate = _rate(_net, 200000)
file_handler_rate = _rate(_plain, 200000)
_file_handler.close()
)";

}  // namespace

int main() {
    QTemporaryDir folder;
    orvs::set_storage_roots(orvs::StorageRoots{
        folder.path().toStdString(), folder.filePath(QStringLiteral("exe")).toStdString()});
    orvs::append_log_line("diagnostics log benchmark");
    // The result is dropped: this run only warms up the path before the measured ones.
    lines_per_second(1, 20000);
    const double one_thread = lines_per_second(1, 400000);
    const double eight_threads = lines_per_second(8, 100000);

    // Declared after the folder, so it is destroyed before the folder is removed.
    orvs::EmbeddedPython python;
    double python_rate = 0;
    double file_handler_rate = 0;
    {
        // Taken before the dict is created, so the dict is also released while the GIL is held.
        pyb::gil_scoped_acquire gil;
        pyb::dict scope;
        scope["plain_path"] = folder.filePath(QStringLiteral("plain.log")).toStdString();
        pyb::exec(PYTHON_BENCH, scope);
        python_rate = scope["python_rate"].cast<double>();
        file_handler_rate = scope["file_handler_rate"].cast<double>();
    }
    std::printf("cpp_1_thread_lines_per_s: %.0f\n", one_thread);
    std::printf("cpp_8_threads_lines_per_s: %.0f\n", eight_threads);
    std::printf("python_lines_per_s: %.0f\n", python_rate);
    std::printf("python_file_handler_lines_per_s: %.0f\n", file_handler_rate);
    // Above 1 means "orvs.net" was faster: 150,000 against 100,000 lines per second prints 1.50.
    std::printf("python_ratio: %.2f\n", python_rate / file_handler_rate);
    return 0;
}
