/*
 * Sets the scheduling policy through pthreads and ignores a failure, so callers cannot tell
 * whether it took effect.
 */
#include "models/background_thread.hpp"

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

namespace orvs {

void run_current_thread_in_background() {
#ifdef __linux__
    sched_param param{};
    // Linux accepts only priority 0 for SCHED_IDLE.
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
#endif
}

}  // namespace orvs
