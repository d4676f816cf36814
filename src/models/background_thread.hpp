#pragma once

// Work of the start that runs beside the interface thread without slowing it.

namespace orvs {

// Lets the calling thread run only when the process's other threads leave the processor free
// (the idle class of Linux); elsewhere it changes nothing.
void run_current_thread_in_background();

}  // namespace orvs
