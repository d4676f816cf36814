/*
 * Tries a list of library paths in order and hands back the first that loads, then looks up
 * symbols in it by name. The reasons for failures are gathered into one text, which a later
 * success clears. No handle is closed here.
 */
#include "core/dynamic_library.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvs {

namespace {

std::string last_load_error() {
#ifdef _WIN32
    return "error " + std::to_string(GetLastError());
#else
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
#endif
}

}  // namespace

LoadedLibrary load_library(const std::vector<std::filesystem::path>& candidates,
                           LibrarySymbols symbols) {
    LoadedLibrary loaded;
    for (const auto& candidate : candidates) {
#ifdef _WIN32
        (void)symbols;
        // Never the current folder or PATH: a path's own folder for what it needs, else the
        // program's folder and the system's.
        const DWORD search = candidate.has_parent_path() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                               LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                                         : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
        loaded.handle = LoadLibraryExW(candidate.wstring().c_str(), nullptr, search);
#else
        const int scope = symbols == LibrarySymbols::Global ? RTLD_GLOBAL : RTLD_LOCAL;
        // RTLD_NOW binds every function at load, so a library that lacks one it needs fails here
        // and the next candidate gets its turn, instead of the program failing at a first call.
        loaded.handle = dlopen(candidate.c_str(), RTLD_NOW | scope);
#endif
        if (loaded.handle != nullptr) {
            loaded.error.clear();
            return loaded;
        }
        if (!loaded.error.empty()) loaded.error += "; ";
        const auto utf8 = candidate.u8string();
        loaded.error += std::string(utf8.begin(), utf8.end()) + ": " + last_load_error();
    }
    if (candidates.empty()) loaded.error = "no library to load";
    return loaded;
}

void* library_symbol(void* handle, const char* name) {
    // On Linux a null handle can stand for the global scope, where dlsym might find the name in
    // some other library.
    if (handle == nullptr) return nullptr;
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

}  // namespace orvs
