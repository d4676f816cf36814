#pragma once

// Who the program is to the operating system (identifiers, file types) and where this process
// runs from.

#include <QString>
#include <string_view>

namespace orvs {

inline constexpr const char* APP_USER_MODEL_ID = "ORVS.Vornhelm.Desktop.1";
inline constexpr const char* IPC_SERVER_NAME = "ORVS.Vornhelm.Desktop.1.IPC";
static_assert(
    std::string_view(IPC_SERVER_NAME).substr(0, std::string_view(APP_USER_MODEL_ID).size()) ==
        APP_USER_MODEL_ID &&
    std::string_view(IPC_SERVER_NAME).substr(std::string_view(APP_USER_MODEL_ID).size()) == ".IPC");
inline constexpr const char* LORV_EXTENSION = ".lorv";
inline constexpr const char* MORV_EXTENSION = ".morv";
inline constexpr const char* OPENABLE_EXTENSIONS[] = {LORV_EXTENSION, MORV_EXTENSION};
inline constexpr const char* LORV_PROGID = "ORVS.Project.lorv";
inline constexpr const char* MORV_PROGID = "ORVS.Module.morv";

// The display name followed by " project" and by " module".
QString lorv_friendly_type_name();
QString morv_friendly_type_name();

// The facts about the running process that the Windows steps and the icon lookup read.
struct ExecutableContext {
    bool windows = false;
    bool packaged = false;
    QString executable_path;
    // The folder a one-file packaged executable unpacks itself into; this build has none.
    QString unpack_dir;
    QString resource_root;
};

ExecutableContext current_executable_context();

}  // namespace orvs
