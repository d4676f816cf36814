#pragma once

// How long shutdown and the blocking steps wait for the window's worker threads, and the wait.

class QThread;

namespace orvs {

inline constexpr int WAIT_RUNTIME_THREAD_MS = 12000;
inline constexpr int WAIT_AUTOSAVE_THREAD_MS = 8000;
inline constexpr int WAIT_INTERACTIVE_SAVE_THREAD_MS = 120000;
inline constexpr int WAIT_PROJECT_LOAD_THREAD_MS = 30000;

bool qthread_is_running(QThread* thread);
// A nested event loop until the thread's finished arrives or the time limit passes.
void wait_for_qthread(QThread* thread, int timeout_ms);

}  // namespace orvs
