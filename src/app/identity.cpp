/*
 * Supplies what depends on the build or the running process: the type names made from the display
 * name, and the context with platform, packaging and paths.
 */
#include "app/identity.hpp"

#include "branding.hpp"
#include "core/embedded_python.hpp"
#include "storage/paths.hpp"

namespace orvs {

QString lorv_friendly_type_name() { return QString::fromUtf8(APP_DISPLAY_NAME) + " project"; }

QString morv_friendly_type_name() { return QString::fromUtf8(APP_DISPLAY_NAME) + " module"; }

ExecutableContext current_executable_context() {
    ExecutableContext context;
#ifdef Q_OS_WIN
    context.windows = true;
#endif
    context.packaged = is_packaged_build();
    // Passing the path as UTF-8 keeps non-ASCII folder names intact.
    const auto path = executable_path().u8string();
    context.executable_path = QString::fromUtf8(reinterpret_cast<const char*>(path.data()),
                                                static_cast<qsizetype>(path.size()));
    context.resource_root = QString::fromStdString(orvs_repo_root());
    return context;
}

}  // namespace orvs
