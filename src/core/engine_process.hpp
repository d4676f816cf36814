#pragma once

// The child process that runs the engine of one local run: a fresh system Python started on
// the engine package's boot script, with the request/answer socket on its descriptor 3 and the
// event socket on its descriptor 4; its standard output and error go to one pipe, its standard
// input is empty. It leads a process group of its own, which every process that block code
// forks joins: the signals of a stop and the clean-up after a run reach all of them.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvs {

// The Python that runs engine processes: the interpreter the embedded one was built from,
// unless set_engine_python_executable chose another.
std::filesystem::path engine_python_executable();
// Replaces the interpreter for later runs; an empty path restores the default.
void set_engine_python_executable(const std::filesystem::path& path);

class EngineProcess {
public:
    struct Exit {
        bool signalled = false;
        int code = 0;  // the exit code, or the signal's number
    };

    // Starts the process; on failure, returns nothing and sets `error` to the reason.
    static std::optional<EngineProcess> start(const std::filesystem::path& python,
                                              const std::filesystem::path& package_dir,
                                              std::string& error);

    EngineProcess(EngineProcess&& other) noexcept;
    // Takes the other's process; this one's old process ends with the other object.
    EngineProcess& operator=(EngineProcess&& other) noexcept;
    EngineProcess(const EngineProcess&) = delete;
    ~EngineProcess();  // kills and reaps a process that still runs; closes the descriptors

    pid_t pid() const { return pid_; }
    int channel_fd() const { return channel_fd_; }
    int event_fd() const { return event_fd_; }
    int output_fd() const { return output_fd_; }

    // Sends a signal to the process's main thread, where Python runs its signal handlers, and
    // to every other process of its group (what block code forked).
    void signal_main_thread(int signal) const;
    // Sends a signal to the process and to every process of its group.
    void kill(int signal) const;
    // Kills the process and every process of its group, and waits at most `wait_ms` until they
    // have ended.
    void end_group(int wait_ms);

    // The exit status once the process has ended (waiting at most `wait_ms`), else nothing.
    std::optional<Exit> wait_exit(int wait_ms);

private:
    EngineProcess() = default;

    pid_t pid_ = -1;
    bool reaped_ = false;
    Exit status_{};
    int channel_fd_ = -1;
    int event_fd_ = -1;
    int output_fd_ = -1;
};

// An engine process for a run. Processes are started from one thread that lasts as long as the
// program, so that each of them ends with the program; after each run one process is started
// ahead for the next (it has loaded the engine and ran nothing), and a run takes it when it is
// alive and of the same Python and package.
std::optional<EngineProcess> take_engine_process(const std::filesystem::path& python,
                                                 const std::filesystem::path& package_dir,
                                                 std::string& error);
// Starts the process that the next take_engine_process with the same arguments gets.
void prepare_engine_process(const std::filesystem::path& python,
                            const std::filesystem::path& package_dir);

}  // namespace orvs
