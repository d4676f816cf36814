// The boundary between Qt slots and the libraries: no exception passes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/error_boundary.hpp"
#include "diagnostics_lines.hpp"
#include "models/project.hpp"
#include "storage/paths.hpp"

namespace {

// One row of the first test: the work to run and the failure text expected back, where an empty
// optional means the work returns normally.
struct Case {
    const char* name;
    std::function<void()> work;
    std::optional<std::string> failure;
};

}  // namespace

TEST(ErrorBoundary, AFailureOfAnyKindBecomesItsMessageAndNothingEscapes) {
    const std::vector<Case> cases{
        {"returns", [] {}, std::nullopt},
        {"std exception", [] { throw std::runtime_error("disk full"); }, "disk full"},
        {"derived exception", [] { throw std::out_of_range("index 3"); }, "index 3"},
        {"not an exception", [] { throw 42; }, "unknown"},
        {"text thrown", [] { throw "bare"; }, "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvs::catch_failure(c.work, "unknown"), c.failure) << c.name;
    }
    // The counter shows that the boundary runs the work once, with no second try and no skipped
    // call.
    int runs = 0;
    EXPECT_EQ(orvs::catch_failure([&] { ++runs; }, "unknown"), std::nullopt);
    EXPECT_EQ(runs, 1);
}

TEST(ErrorBoundary, AWindowTextIsTheErrorsOwnFormInTheInterfacesLanguage) {
    using orvs::Language;
    // A model error's what() is its English text, every other two-language error's the Russian.
    const orvs::BilingualError bilingual("нет места", "no space");
    // The argument order differs between the types: this error takes the Russian text first, while
    // ModelError below takes the English first. Swapping them would still compile.
    const orvs::StorageError storage("папка только для чтения", "read-only folder");
    const orvs::ModelError model("node: missing id", "узел: нет id");
    const std::runtime_error plain("disk full");
    // The errors are held by reference, because a copy into std::exception would slice off the
    // derived part that carries the second language.
    const struct {
        const std::exception& error;
        Language language;
        const char* text;
    } cases[]{
        {bilingual, Language::EN, "no space"},
        {bilingual, Language::RU, "нет места"},
        {storage, Language::EN, "read-only folder"},
        {storage, Language::RU, "папка только для чтения"},
        {model, Language::EN, "node: missing id"},
        {model, Language::RU, "узел: нет id"},
        {plain, Language::EN, "disk full"},
        {plain, Language::RU, "disk full"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvs::failure_text(c.error, c.language), c.text) << c.text;
    // Here the language goes through catch_failure itself, so the thrown error comes back in
    // Russian instead of its English what().
    EXPECT_EQ(orvs::catch_failure([] { throw orvs::ModelError("bad link", "плохая связь"); },
                                  "unknown", Language::RU),
              "плохая связь");
}

TEST(ErrorBoundary, WithoutAFailureSignalTheFailureIsADiagnosticsLine) {
    // The log file is shared with the other test programs of this folder: only the lines of this
    // test count.
    orvs::write_diagnostics_line(orvs::DiagnosticsLevel::Info, "error boundary test starts");
    // The size is taken after the first line is written: file_size throws for a missing file, and
    // that line also contains "boundary ", so an earlier offset would count it.
    const std::uintmax_t offset = std::filesystem::file_size(orvs::log_file_path());
    EXPECT_TRUE(orvs::run_logged("boundary save", [] {}));
    EXPECT_FALSE(
        orvs::run_logged("boundary save", [] { throw std::runtime_error("read-only folder"); }));
    EXPECT_FALSE(orvs::run_logged("boundary peek", [] { throw 7; }));
    std::vector<std::string> lines;
    for (const std::string& line : orvs::testing_support::diagnostics_lines_since(offset)) {
        if (line.find("boundary ") != std::string::npos) lines.push_back(line);
    }
    // Three runs leave two lines, as the successful save logs nothing. ASSERT stops the test here,
    // because the indexing below needs both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" [ERROR] boundary save: read-only folder")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" [ERROR] boundary peek: unknown error")) << lines[1];
}
