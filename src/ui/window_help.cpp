/*
 * Holds one process-wide WindowHelp, empty until set; a reference from window_help() sees later
 * replacements.
 */
#include "ui/window_help.hpp"

#include <utility>

namespace orvs {
namespace {

WindowHelp& installed() {
    static WindowHelp help;
    return help;
}

}  // namespace

void set_window_help(WindowHelp help) { installed() = std::move(help); }

const WindowHelp& window_help() { return installed(); }

}  // namespace orvs
