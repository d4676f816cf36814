#include <memory>

#include "app/app.hpp"
#include "app/win_file_association.hpp"
#include "app/win_taskbar.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"
#include "ui/main_window.hpp"

int main(int argc, char** argv) {
    // First of all, so that the banner and every later failure reach the log.
    orvs::setup_diagnostics();
    // Before any Qt library is loaded: a later identifier leaves the taskbar's default icon.
    orvs::set_app_user_model_id();
    orvs::ensure_lorv_association_for_frozen_exe();
    // One interpreter for the life of the process, never restarted. Only the block editor's code
    // check needs it: it starts on a thread of its own when an editor opens, or at its first use.
    auto python = std::make_unique<orvs::EmbeddedPython>(orvs::EmbeddedPython::Start::Later);
    const int status = orvs::run(argc, argv);
    // A worker thread left running at the window's close may still be inside the interpreter:
    // ending the interpreter under it would crash, so it goes with the process instead.
    if (orvs::MainWindow::threads_left_running_at_exit() > 0) (void)python.release();
    return status;
}
