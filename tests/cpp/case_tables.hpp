// The shared case tables of tests/fixtures/cases: the Python tests walk the same tables, so both
// languages must agree on every case. Each case runs as a test of its own, named after its table,
// its position and its name, as pytest names it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "memory_module_store.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/project.hpp"

namespace orvs::test_support {

struct TableCase {
    std::string table;  // the file's stem
    std::size_t index = 0;
    Json data;
};

inline void PrintTo(const TableCase& c, std::ostream* out) {
    *out << c.table << "[" << c.index << "] " << c.data.value("name", std::string());
}

inline std::vector<std::filesystem::path> case_table_files() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(ORVS_FIXTURES_DIR) / "cases")) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every case of the tables `wanted` accepts by stem, in file and table order.
inline std::vector<TableCase> load_table_cases(
    const std::function<bool(const std::string&)>& wanted) {
    std::vector<TableCase> cases;
    for (const auto& file : case_table_files()) {
        const std::string stem = file.stem().string();
        if (!wanted(stem)) continue;
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const Json table = py::json_loads(text.str());
        std::size_t index = 0;
        for (const Json& c : table.at("cases")) cases.push_back({stem, index++, c});
    }
    return cases;
}

// "<table>_<index>_<name>", every run of characters other than ASCII letters and digits in the
// name written as one "_".
inline std::string case_test_name(const ::testing::TestParamInfo<TableCase>& info) {
    std::string out = info.param.table + "_" + std::to_string(info.param.index);
    bool gap = true;
    for (const char c : info.param.data.value("name", std::string())) {
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
            if (gap) out += '_';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return out;
}

struct Call {
    const Json& args;
    const ModuleStore& store;

    const Json& arg(std::size_t i) const { return args.at(i); }
    // C++ callers pass texts: a null argument is the empty text and any other value its text
    // form, as the Python side reads them.
    std::string text(std::size_t i) const {
        const Json& v = args.at(i);
        if (v.is_null()) return {};
        return v.is_string() ? v.get<std::string>() : py::text_form(v);
    }
    const Json& arg_or_null(std::size_t i) const {
        static const Json none;
        return args.size() > i ? args.at(i) : none;
    }
    std::set<std::string> id_set(std::size_t i) const {
        const auto v = args.at(i).get<std::vector<std::string>>();
        return std::set<std::string>(v.begin(), v.end());
    }
    Node node(std::size_t i) const { return Node::from_dict(args.at(i)); }
    Project project(std::size_t i) const { return Project::from_dict(args.at(i)); }
    std::vector<std::string> texts(std::size_t i) const {
        return args.at(i).get<std::vector<std::string>>();
    }
    bool has(std::size_t i) const { return args.size() > i; }
};

// A result in the JSON form the tables use; records are marked so that they compare as text.
struct Result {
    Json value;
    bool record = false;
};

using CaseFunctions = std::map<std::string, std::function<Result(const Call&)>>;

// Runs one case against the function of its "fn" and checks the expectation: a value, or
// {"error": ...} for a call that must fail.
inline void run_table_case(const TableCase& c, const CaseFunctions& functions) {
    const std::string fn = c.data.at("fn").get<std::string>();
    const auto found = functions.find(fn);
    ASSERT_NE(found, functions.end()) << "unknown fn " << fn;
    MemoryModuleStore store;
    if (c.data.contains("store")) {
        for (const std::string& name : c.data["store"].get<std::vector<std::string>>()) {
            store.put(name, Json::object());
        }
    }
    const Json& expect = c.data.at("expect");
    const bool expect_error = expect.is_object() && expect.size() == 1 && expect.contains("error");
    Result result;
    try {
        result = found->second(Call{c.data.at("args"), store});
    } catch (const std::exception& e) {
        EXPECT_TRUE(expect_error) << "unexpected failure: " << e.what();
        return;
    }
    ASSERT_FALSE(expect_error) << "expected a failure, got " << result.value.dump();
    if (result.record) {
        EXPECT_EQ(py::json_dumps_indent2(result.value), py::json_dumps_indent2(expect));
    } else {
        // By value, objects regardless of key order, a bool never equal to a number.
        EXPECT_EQ(nlohmann::json::parse(result.value.dump()), nlohmann::json::parse(expect.dump()))
            << "got " << result.value.dump() << ", expected " << expect.dump();
    }
}

}  // namespace orvs::test_support
