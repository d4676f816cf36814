// The shipped block library: how long the C++ library code takes to load it, then (block_lib.py)
// executions per second through the engine for every shipped block with code.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "storage/library_templates.hpp"
#include "storage/paths.hpp"

using namespace orvs;

int main() {
    QTemporaryDir exe_dir;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(exe_dir.path().toStdString() + "/config"));
    set_storage_roots(StorageRoots{ORVS_BENCH_DIR "/../resources", exe_dir.path().toStdString()});
    constexpr int REPEAT = 50;
    double best = 1e300;
    for (int i = 0; i < REPEAT; ++i) {
        const auto start = std::chrono::steady_clock::now();
        reload_custom_library_templates();
        best = std::min(best, std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    }
    const auto caches = library_template_caches();
    std::printf("shipped library, include entries: %zu\n",
                caches->INCLUDE_LIBRARY_TEMPLATES.size());
    std::printf("shipped library, network entries: %zu\n",
                caches->NETWORK_LIBRARY_TEMPLATES.size() - LIBRARY_NODE_TEMPLATES().size());
    std::printf("shipped library load (template caches reloaded, best of %d), ms: %.2f\n", REPEAT,
                best);
    std::fflush(stdout);

    QProcess python;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", ORVS_PYTHON_DIR);
    env.insert("PYTHONDONTWRITEBYTECODE", "1");
    python.setProcessEnvironment(env);
    // the engine's own traces go to standard error, the figures to standard output
    python.setProcessChannelMode(QProcess::ForwardedChannels);
    python.start(ORVS_PYTHON_EXECUTABLE, {QString(ORVS_BENCH_DIR) + "/block_lib.py"});
    if (!python.waitForFinished(1800000) || python.exitCode() != 0) {
        std::fprintf(stderr, "engine side failed\n");
        return 1;
    }
    return 0;
}
