/*
 * Resolves libssh's functions at run time into one static table of pointers. The
 * ORVS_LIBSSH_FUNCTIONS list produces both the table's fields and the lookups, so the two cannot
 * drift apart. The outcome is kept for the life of the process, so a failed load is not tried
 * again.
 */
#include "io/ssh_library.hpp"

#include "core/diagnostics.hpp"
#include "core/dynamic_library.hpp"

namespace orvs {

namespace {

#ifdef _WIN32
constexpr const char* LIBSSH_NAME = "ssh.dll";
#else
constexpr const char* LIBSSH_NAME = "libssh.so.4";
#endif

SshLibraryLoad load() {
    static SshLibrary table;
    SshLibraryLoad result;
    const LoadedLibrary library = load_library({LIBSSH_NAME});
    if (library.handle == nullptr) {
        result.error = library.error;
        return result;
    }
    const char* missing = nullptr;
// Every name is looked up, but only the first missing one is kept for the error.
#define ORVS_LIBSSH_LOOKUP(name)                                                                \
    table.name = reinterpret_cast<decltype(table.name)>(library_symbol(library.handle, #name)); \
    if (table.name == nullptr && missing == nullptr) missing = #name;
    ORVS_LIBSSH_FUNCTIONS(ORVS_LIBSSH_LOOKUP)
#undef ORVS_LIBSSH_LOOKUP
    if (missing != nullptr) {
        // `functions` stays null here, so callers never see the partly filled table.
        result.error = std::string(LIBSSH_NAME) + " has no function " + missing;
        return result;
    }
    result.functions = &table;
    return result;
}

}  // namespace

const SshLibraryLoad& load_ssh_library() {
    static const SshLibraryLoad loaded = [] {
        SshLibraryLoad result = load();
        if (result.functions == nullptr) {
            append_log_line("SSH: the SSH library could not be loaded: " + result.error,
                            DiagnosticsLevel::Error);
        }
        return result;
    }();
    return loaded;
}

}  // namespace orvs
