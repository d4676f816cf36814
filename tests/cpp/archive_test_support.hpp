#pragma once

// Shared pieces of the archive tests: a library in a temporary folder, small projects and
// modules, raw ZIP files with any member names, and a scope in which file writes fail.

#include <gtest/gtest.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file_size_limit.hpp"
#include "library_fixtures.hpp"
#include "models/project.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"
#include "storage/oblib.hpp"
#include "storage/paths.hpp"

namespace orvs::testing_support {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void put(const std::string& path, const std::string& bytes) {
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline void set_modified(const std::string& path, const QDateTime& when) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

inline std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const QString& name : QDir(QString::fromStdString(dir)).entryList(QDir::Files)) {
        names.push_back(name.toStdString());
    }
    return names;
}

// Writes a ZIP file member by member, with any names (duplicates and rooted names included).
inline void write_raw_zip(const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& members) {
    QuaZip zip(QString::fromStdString(path));
    ASSERT_TRUE(zip.open(QuaZip::mdCreate));
    for (const auto& [name, bytes] : members) {
        QuaZipFile file(&zip);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly, QuaZipNewInfo(QString::fromStdString(name)),
                              nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        file.close();
    }
    zip.close();
}

inline std::vector<std::pair<std::string, std::string>> read_raw_zip(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> members;
    QuaZip zip(QString::fromStdString(path));
    if (!zip.open(QuaZip::mdUnzip)) return members;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile file(&zip);
        file.open(QIODevice::ReadOnly);
        const QByteArray bytes = file.readAll();
        members.emplace_back(zip.getCurrentFileName().toStdString(), bytes.toStdString());
    }
    return members;
}

inline std::vector<std::string> member_names(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& member : read_raw_zip(path)) names.push_back(member.first);
    return names;
}

inline std::string member(const std::string& path, const std::string& name) {
    for (const auto& [stored, bytes] : read_raw_zip(path)) {
        if (stored == name) return bytes;
    }
    return {};
}

// The cost of work done in a child process.
struct OpenCost {
    std::string outcome;  // what the work returned, or the error's text
    double cpu_seconds = 0;
    double wall_seconds = 0;
    double peak_mb = 0;
};

// Runs `work` in a child process, so that its time and peak memory are its own; the outcome is
// what it returns or the text of what it throws.
inline OpenCost cost_in_child(const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto started = std::chrono::steady_clock::now();
        std::string outcome;
        try {
            outcome = work();
        } catch (const std::exception& error) {
            outcome = error.what();
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        const std::string report = std::to_string(cpu) + " " + std::to_string(wall) + " " +
                                   std::to_string(usage.ru_maxrss) + " " + outcome;
        [[maybe_unused]] const auto written = write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::istringstream in(report);
    OpenCost cost;
    double peak_kb = 0;
    in >> cost.cpu_seconds >> cost.wall_seconds >> peak_kb;
    std::getline(in >> std::ws, cost.outcome);
    cost.peak_mb = peak_kb / 1024;
    return cost;
}

// A library (resource root and executable folder) inside a temporary folder; `use` points the
// storage roots at it, so that two libraries stand for two workstations.
class TempLibrary {
public:
    explicit TempLibrary(const QString& base) {
        root_ = base.toStdString();
        QDir().mkpath(QString::fromStdString(resource_root()));
        QDir().mkpath(QString::fromStdString(user_dir()));
    }
    std::string resource_root() const { return root_ + "/res"; }
    std::string exe_dir() const { return root_ + "/exe"; }
    std::string user_dir() const { return exe_dir() + "/block_lib/custom"; }
    std::string builtin_custom_dir() const { return resource_root() + "/block_lib/custom"; }
    void use() const {
        set_storage_roots(StorageRoots{resource_root(), exe_dir()});
        reload_custom_library_templates();
    }

private:
    std::string root_;
};

// Two libraries in one temporary folder; the first is in use at the start.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        first = std::make_unique<TempLibrary>(temp.path() + "/first");
        second = std::make_unique<TempLibrary>(temp.path() + "/second");
        QDir().mkpath(temp.path() + "/work");
        first->use();
    }
    void TearDown() override { set_storage_roots(std::nullopt); }

    std::string work(const std::string& name) const {
        return temp.path().toStdString() + "/work/" + name;
    }
    std::string add_custom(const std::string& name, const std::string& code) {
        const std::string path = write_oblib(BlockLibKind::Custom, name, custom_template(code));
        reload_custom_library_templates();
        return path;
    }

    QTemporaryDir temp;
    std::unique_ptr<TempLibrary> first;
    std::unique_ptr<TempLibrary> second;
    FileModuleStore store;
};

}  // namespace orvs::testing_support
