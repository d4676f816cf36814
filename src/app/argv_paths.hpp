#pragma once

// The project and module files named on the command line.

#include <QStringList>

namespace orvs {

// The arguments that name existing ".lorv" or ".morv" files (any case), each as an absolute
// path with links resolved, in their order, duplicates kept. Empty arguments and those that begin
// with "-" are skipped. Without a list: the process arguments after the program name.
QStringList orvs_openable_paths_from_argv(const QStringList& arguments);
QStringList orvs_openable_paths_from_argv();

// The same, only the ".lorv" files.
QStringList lorv_paths_from_argv(const QStringList& arguments);
QStringList lorv_paths_from_argv();

}  // namespace orvs
