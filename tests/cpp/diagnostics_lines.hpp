#pragma once
// Reading back the diagnostics log file in tests: the size it has now, and the lines written after
// a given size.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/diagnostics.hpp"

namespace orvs::testing_support {

inline std::uintmax_t diagnostics_log_size() {
    return std::filesystem::file_size(orvs::log_file_path());
}

inline std::vector<std::string> diagnostics_lines_since(std::uintmax_t offset) {
    std::ifstream in(orvs::log_file_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace orvs::testing_support
