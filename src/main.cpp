#include "app/app.hpp"
#include "app/win_file_association.hpp"
#include "app/win_taskbar.hpp"
#include "core/diagnostics.hpp"
#include "core/embedded_python.hpp"

int main(int argc, char** argv) {
    // First of all, so that the banner and every later failure reach the log.
    orvs::setup_diagnostics();
    // Before any Qt library is loaded: a later identifier leaves the taskbar's default icon.
    orvs::set_app_user_model_id();
    orvs::ensure_lorv_association_for_frozen_exe();
    // One interpreter for the life of the process, started before Qt and never restarted.
    orvs::EmbeddedPython python;
    return orvs::run(argc, argv);
}
