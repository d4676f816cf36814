#pragma once

// Shared libraries the program loads only when a feature first needs them, so a start that never
// uses them neither maps nor relocates them. A loaded library stays for the life of the process.

#include <filesystem>
#include <string>
#include <vector>

namespace orvs {

struct LoadedLibrary {
    void* handle = nullptr;  // null when nothing could be loaded
    std::string error;       // why, for the diagnostics log
};

// Whether the libraries loaded later may bind to the library's symbols: an interpreter's C
// extensions need its symbols global; any other library keeps them to itself.
enum class LibrarySymbols { Own, Global };

// Loads the first of `candidates` that loads: a bare name goes through the system's search, a
// path is taken as it stands. The error names every candidate tried.
LoadedLibrary load_library(const std::vector<std::filesystem::path>& candidates,
                           LibrarySymbols symbols = LibrarySymbols::Own);

// The address of `name` in a loaded library; null when it has none.
void* library_symbol(void* handle, const char* name);

}  // namespace orvs
