// The interpreter made as the program makes it: started later, on a thread of its own. Checks
// that come before anyone began the start begin it, wait for it and answer as a started
// interpreter does, from the interface thread and from worker threads alike. One interpreter per
// process: this program starts its own. The program does not link the Python library: the
// start loads it.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/block_code_check.hpp"
#include "core/block_function_check.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "storage/paths.hpp"

namespace {

struct CodeCase {
    std::string code;
    bool passes;
};

const std::vector<CodeCase> CODE_CASES{
    {"ctx.outputs['out_1'] = ctx.inputs.get('in_1')", true},
    {"await wait(0.1)", true},
    {"", true},
    {"if True\n    pass", false},
    {"return 1 +", false},
};

struct FunctionCase {
    std::string source;
    bool compiles;
};

const std::vector<FunctionCase> FUNCTION_CASES{
    {"async def _user_block(ctx):\n    return None\n", true},
    {"def _user_block(ctx):\n    return None\n", false},
    {"async def _user_block(ctx):\n    return (\n", false},
};

// Every case checked, each on the thread it is given to, before the interpreter is known to be up.
void check_all_cases(std::vector<std::future<void>>& running) {
    for (const CodeCase& c : CODE_CASES) {
        running.push_back(std::async(std::launch::async, [c] {
            const std::optional<std::string> refusal = orvs::check_block_user_code(c.code, true);
            EXPECT_EQ(!refusal.has_value(), c.passes) << c.code << ": " << refusal.value_or("");
            if (refusal) {
                EXPECT_NE(refusal->find("Code error"), std::string::npos) << *refusal;
            }
        }));
    }
    for (const FunctionCase& c : FUNCTION_CASES) {
        running.push_back(std::async(std::launch::async, [c] {
            EXPECT_EQ(orvs::block_function_compiles(c.source), c.compiles) << c.source;
        }));
    }
}

// Whether the process's global symbols hold the Python library's, as its C extensions need.
bool python_symbols_global() {
#ifdef _WIN32
    return true;
#else
    return dlsym(RTLD_DEFAULT, "PyExc_ValueError") != nullptr;
#endif
}

}  // namespace

TEST(EmbeddedPythonStartedLater, EarlyChecksBeginTheStartWaitAndAnswerAsAfterIt) {
    QTemporaryDir log_dir;
    orvs::set_storage_roots(
        orvs::StorageRoots{orvs::orvs_repo_root(), log_dir.path().toStdString()});
    orvs::setup_diagnostics();
    auto python = std::make_unique<orvs::EmbeddedPython>(orvs::EmbeddedPython::Start::Later);
    EXPECT_TRUE(orvs::EmbeddedPython::is_running());
#ifndef _WIN32
    EXPECT_FALSE(python_symbols_global()) << "the Python library is loaded before the start";
#endif

    // Worker threads and this one ask at once; none of them may find the interpreter missing.
    std::vector<std::future<void>> running;
    check_all_cases(running);
    for (const CodeCase& c : CODE_CASES) {
        EXPECT_EQ(!orvs::check_block_user_code(c.code, false).has_value(), c.passes) << c.code;
    }
    for (std::future<void>& check : running) check.get();
    EXPECT_TRUE(python->engine_package_dir().has_value());
    EXPECT_TRUE(python_symbols_global());

    // Ended on its own thread, the interpreter leaves none behind for the process.
    python.reset();
    EXPECT_FALSE(orvs::EmbeddedPython::is_running());
    EXPECT_EQ(orvs::EmbeddedPython::calls(), nullptr);
    EXPECT_NE(orvs::check_block_user_code("x = 1", true), std::nullopt);
}
