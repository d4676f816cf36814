#pragma once

// The running build's version and identity: from "BUILD_INFO.json" written by a packaging step,
// or in a development run from "VERSION" and the git command line.

#include <optional>
#include <string>
#include <string_view>

namespace orvs {

struct BuildInfo {
    std::string version;
    std::string commit;
    bool dirty = false;
    std::optional<std::string> built_at;
    std::string package_version;
    std::string display;
    std::string describe;

    bool operator==(const BuildInfo&) const = default;
};

inline constexpr const char* BUILD_INFO_FILENAME = "BUILD_INFO.json";
inline constexpr const char* VERSION_FILENAME = "VERSION";
inline constexpr const char* DEFAULT_VERSION = "1.0.0";
inline constexpr int GIT_PROBE_TIMEOUT_MS = 5000;

// The leading "MAJOR.MINOR.PATCH" of the trimmed text, or DEFAULT_VERSION.
std::string semantic_version_core(std::string_view text);

// The version shown in the About dialog and the log banner: "1.2.3 (a1b2c3d, 2024-05-17)".
std::string _display_from_parts(const std::string& version, const std::string& commit, bool dirty,
                                const std::optional<std::string>& built_at);

// "1.2.3 (build a1b2c3d-dirty)", or the version alone without a known commit.
std::string format_splash_version_label(const BuildInfo& info);

// The record of one "BUILD_INFO.json"; nothing when the file is missing, unreadable, not JSON
// or not an object.
std::optional<BuildInfo> read_build_info_file(const std::string& path);

struct GitProbeResult {
    std::string commit = "unknown";
    bool dirty = false;
};
// "git rev-parse --short HEAD" and "git status --porcelain" in the folder, each within the time
// limit; a git that cannot start or runs out of time gives an unknown, clean tree.
GitProbeResult _git_probe(const std::string& folder, int timeout_ms = GIT_PROBE_TIMEOUT_MS);

// Where the build information is looked for.
struct BuildInfoPlaces {
    std::string exe_dir;
    std::string resource_root;
    bool packaged = false;
};
BuildInfo compute_build_info(const BuildInfoPlaces& places);

// The process's record, worked out on the first call from the storage roots.
const BuildInfo& read_build_info();
std::string read_app_version();
std::string read_package_version();
std::string format_app_version_display();
std::string format_splash_version_label();

}  // namespace orvs
