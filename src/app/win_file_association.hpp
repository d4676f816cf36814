#pragma once

// Per-user registration of the ".lorv" and ".morv" file types for the packaged Windows
// executable, refreshed at every start when it differs or its icon is stale.

#include <QString>

#include "app/identity.hpp"
#include "app/windows_shell.hpp"

namespace orvs {

// A registered icon value ("path,0") that no longer names a lasting icon file.
bool _icon_spec_is_stale(const QString& value);

// A lasting copy of the icon in "assets" beside the executable; empty when there is none.
QString _materialize_icon_next_to_exe(const ExecutableContext& context);

// The icon value to register: an icon file path, or the executable's, and ",0".
QString _resolve_icon_path(const ExecutableContext& context);

// Both refresh the registration of both file types; nothing unless the shell is there, the
// platform is Windows and the process is the packaged ".exe".
void _ensure_file_associations_for_frozen_exe(WindowsShell* shell,
                                              const ExecutableContext& context);
void ensure_lorv_association_for_frozen_exe(WindowsShell* shell, const ExecutableContext& context);
void ensure_morv_association_for_frozen_exe(WindowsShell* shell, const ExecutableContext& context);

// The same for this process and platform.
void ensure_lorv_association_for_frozen_exe();
void ensure_morv_association_for_frozen_exe();

}  // namespace orvs
