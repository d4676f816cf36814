/*
 * Runs a Python boot script as a child process in a group of its own, joined to this process by
 * two socket pairs and a pipe for its output. An EngineProcess owns the process id and the three
 * descriptors; destroying it kills and reaps a child not yet reaped. Starts requested through the
 * two free functions at the end run on one long-lived thread, since the child is killed when the
 * thread that forked it ends. That thread also keeps one process started ahead, which is handed
 * out if its paths match and it still lives.
 */
#include "core/engine_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace orvs {

namespace {

std::mutex g_python_mutex;
// Empty means that the built-in ORVS_ENGINE_PYTHON applies; guarded by g_python_mutex.
std::filesystem::path g_python_override;

// Resetting to -1 makes a second close of the same variable harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes the descriptors first..last (async-signal-safe).
void close_range_of(unsigned first, unsigned last) {
    // An empty range occurs when the error pipe is descriptor 5, which asks for 5 to 4.
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const unsigned end = open_max > 0 ? static_cast<unsigned>(open_max) : 65536U;
    // Without the system call, descriptors are closed one by one. The bound `end` stops the loop
    // when last is ~0U, which no unsigned value exceeds.
    for (unsigned fd = first; fd <= last && fd < end; ++fd) ::close(static_cast<int>(fd));
}

// In the forked child, before exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* python, char* const argv[], int channel, int events,
                             int output, int error_pipe, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come, but the child
    // already has another parent.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // Exec keeps the signal mask, so one inherited from the forking thread would go on blocking
    // signals in the engine.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // Exec resets caught signals by itself but leaves ignored ones ignored. SIGKILL and SIGSTOP
    // cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // Move the sockets and the pipe above the descriptors they go to, then put them in place.
    const int moved[4] = {::fcntl(channel, F_DUPFD_CLOEXEC, 10),
                          ::fcntl(events, F_DUPFD_CLOEXEC, 10),
                          ::fcntl(output, F_DUPFD_CLOEXEC, 10), ::open("/dev/null", O_RDONLY)};
    int err = 0;
    for (const int fd : moved) {
        if (fd < 0) err = errno;
    }
    // Copying directly could overwrite a source: with events at 3, putting channel there would
    // lose it. /dev/null sits at the lowest free number, perhaps 1 to 4, so it is copied to 0
    // before those are replaced. The copies made by dup2 are not close-on-exec and so survive
    // exec.
    if (err == 0 &&
        (::dup2(moved[3], 0) < 0 || ::dup2(moved[2], 1) < 0 || ::dup2(moved[2], 2) < 0 ||
         ::dup2(moved[0], 3) < 0 || ::dup2(moved[1], 4) < 0)) {
        err = errno;
    }
    if (err == 0) {
        // Nothing else of the desktop reaches the engine; the error pipe closes on exec.
        close_range_of(5, static_cast<unsigned>(error_pipe) - 1);
        close_range_of(static_cast<unsigned>(error_pipe) + 1, ~0U);
        ::execve(python, argv, environ);
        // Reached only when execve failed, as it does not return otherwise.
        err = errno;
    }
    (void)!::write(error_pipe, &err, sizeof err);
    ::_exit(127);
}

}  // namespace

std::filesystem::path engine_python_executable() {
    std::lock_guard lock(g_python_mutex);
    if (!g_python_override.empty()) return g_python_override;
    return std::filesystem::path(ORVS_ENGINE_PYTHON);
}

// An empty path takes the override back.
void set_engine_python_executable(const std::filesystem::path& path) {
    std::lock_guard lock(g_python_mutex);
    g_python_override = path;
}

// Returns once the child has executed Python or failed to. On failure the result is empty and
// `error` says why; on success `error` is left untouched. The calling thread must outlive the
// process, because the child asks to be killed when that thread ends.
std::optional<EngineProcess> EngineProcess::start(const std::filesystem::path& python,
                                                  const std::filesystem::path& package_dir,
                                                  std::string& error) {
    // All strings are built before the fork: the child of a threaded process may not allocate, as
    // another thread may have held the allocator's lock.
    const std::string python_text = python.string();
    const std::string boot = (package_dir / "orvs_app" / "core" / "runtime_child_boot.py").string();
    const std::string package_text = package_dir.string();
    std::vector<char*> argv{const_cast<char*>(python_text.c_str()), const_cast<char*>(boot.c_str()),
                            const_cast<char*>(package_text.c_str()), nullptr};

    // In each pair this process keeps end 0 and the child gets end 1. Starting at -1 lets
    // close_all run after any of the four calls has failed.
    int channel[2] = {-1, -1};
    int events[2] = {-1, -1};
    int output[2] = {-1, -1};
    int exec_error[2] = {-1, -1};
    auto close_all = [&] {
        for (int* pair : {channel, events, output, exec_error}) {
            close_fd(pair[0]);
            close_fd(pair[1]);
        }
    };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) < 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events) < 0 ||
        ::pipe2(output, O_CLOEXEC) < 0 || ::pipe2(exec_error, O_CLOEXEC) < 0) {
        // Read before close_all, whose calls may change errno.
        error = std::strerror(errno);
        close_all();
        return std::nullopt;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::strerror(errno);
        close_all();
        return std::nullopt;
    }
    if (pid == 0) {
        exec_child(python_text.c_str(), argv.data(), channel[1], events[1], output[1],
                   exec_error[1], parent);
    }
    // While this process held the child's ends too, it would never see end of file on its own, and
    // the read of the error pipe below would not return after a successful exec.
    close_fd(channel[1]);
    close_fd(events[1]);
    close_fd(output[1]);
    close_fd(exec_error[1]);

    // The error pipe closes at a successful exec; otherwise it brings the exec's errno.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(exec_error[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(exec_error[0]);

    // Takes the descriptors over before the result is looked at, so the failure path closes them
    // through the destructor.
    EngineProcess process;
    process.pid_ = pid;
    process.channel_fd_ = channel[0];
    process.event_fd_ = events[0];
    process.output_fd_ = output[0];
    // Zero bytes mean that the pipe closed without an error number. Otherwise the child is
    // exiting, and the wait reaps it.
    if (n > 0) {
        error = std::strerror(child_errno);
        process.wait_exit(1000);
        return std::nullopt;
    }
    return process;
}

// The source is left with no process and no descriptors, so its destructor neither kills nor
// closes anything.
EngineProcess::EngineProcess(EngineProcess&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_),
      channel_fd_(other.channel_fd_),
      event_fd_(other.event_fd_),
      output_fd_(other.output_fd_) {
    other.pid_ = -1;
    other.channel_fd_ = other.event_fd_ = other.output_fd_ = -1;
}

// Swaps, so the process held before passes to `other` and ends when that object is destroyed, not
// at the assignment.
EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(reaped_, other.reaped_);
    std::swap(status_, other.status_);
    std::swap(channel_fd_, other.channel_fd_);
    std::swap(event_fd_, other.event_fd_);
    std::swap(output_fd_, other.output_fd_);
    return *this;
}

// Waits without limit, but only after SIGKILL, so that no zombie remains.
EngineProcess::~EngineProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(SIGKILL);
        wait_exit(-1);
    }
    close_fd(channel_fd_);
    close_fd(event_fd_);
    close_fd(output_fd_);
}

namespace {

// Whether the process has ended, as a zombie nobody reaped yet or wholly.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may hold a ')' itself, so the last one counts: in
    // "12 (a) b) Z 1" the state is two characters after it.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The living processes of the group led by `leader`, the leader left out.
std::vector<pid_t> group_members(pid_t leader) {
    std::vector<pid_t> members;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // A process that vanished meanwhile makes getpgid return -1, which matches no leader.
        // Zombies are left out, or end_group would wait for processes that only their own parent
        // can reap.
        if (pid != leader && ::getpgid(pid) == leader && !process_ended(pid)) {
            members.push_back(pid);
        }
    }
    return members;
}

}  // namespace

// A signal sent with kill may land on any thread that does not block it, so the leader's main
// thread is addressed directly. The other members are signalled one by one, since a signal to the
// whole group would reach the leader twice.
void EngineProcess::signal_main_thread(int signal) const {
    if (pid_ <= 0) return;
    if (!reaped_) {
        // The main thread of a Linux process has the process's id as its thread id.
        if (::syscall(SYS_tgkill, pid_, pid_, signal) < 0) ::kill(pid_, signal);
    }
    for (const pid_t member : group_members(pid_)) ::kill(member, signal);
}

// A negative id addresses the whole group. The fallback to the single process is barred once it is
// reaped, because its id may then belong to another.
void EngineProcess::kill(int signal) const {
    if (pid_ <= 0) return;
    // The group outlives its leader as long as a process of it lives, and its id is not given
    // to another process before then.
    if (::kill(-pid_, signal) < 0 && !reaped_) ::kill(pid_, signal);
}

// Polls every 5 ms until the other members are gone or the time is up. The leader is not waited
// for here; wait_exit reaps it.
void EngineProcess::end_group(int wait_ms) {
    if (pid_ <= 0) return;
    kill(SIGKILL);
    // A killed process lets go of its sockets only once it has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!group_members(pid_).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A negative wait blocks until the exit, 0 checks once, and a positive one polls every millisecond
// up to the deadline. Empty means no process, none ended in time, or a failed waitpid. Death by
// SIGKILL gives {true, 9}, exit code 3 gives {false, 3}; later calls return the stored result, as
// a child can be reaped only once.
std::optional<EngineProcess::Exit> EngineProcess::wait_exit(int wait_ms) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!reaped_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, wait_ms < 0 ? 0 : WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFSIGNALED(status) ? Exit{true, WTERMSIG(status)}
                                          : Exit{false, WEXITSTATUS(status)};
            break;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (wait_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status_;
}

namespace {

// The thread that starts engine processes (a process started with PR_SET_PDEATHSIG ends when
// the thread that started it ends), and the process kept for the next run.
class EngineSpawner {
public:
    static EngineSpawner& instance() {
        static EngineSpawner spawner;
        return spawner;
    }

    // serve finishes the queued jobs before it returns, and one of them may still store a spare,
    // so the spare is dropped only after the join.
    ~EngineSpawner() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        ready_.notify_all();
        thread_.join();
        spare_.reset();
    }

    // Runs the start on the spawner's thread and blocks for its result; an exception reaches the
    // caller through the future. Called from a job on that thread, it would wait for itself.
    std::optional<EngineProcess> start(const std::filesystem::path& python,
                                       const std::filesystem::path& package_dir,
                                       std::string& error) {
        std::packaged_task<std::optional<EngineProcess>()> task(
            [&] { return EngineProcess::start(python, package_dir, error); });
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    std::optional<EngineProcess> take_spare(const std::filesystem::path& python,
                                            const std::filesystem::path& package_dir) {
        std::optional<EngineProcess> spare;
        {
            std::lock_guard lock(mutex_);
            spare.swap(spare_);
            if (spare && (spare_python_ != python || spare_dir_ != package_dir)) {
                // Ended outside the lock, with the object.
                return take_nothing(std::move(spare));
            }
        }
        // Checks without blocking whether the spare died while it was kept; a dead one is reaped
        // and dropped, and the caller starts a new process.
        if (spare && spare->wait_exit(0)) spare.reset();
        return spare;
    }

    // Returns at once, so the job copies the paths. If the start fails, its error is dropped and
    // no spare is kept; the next take then starts a process itself and reports the reason.
    void prepare(const std::filesystem::path& python, const std::filesystem::path& package_dir) {
        post([this, python, package_dir] {
            std::string error;
            std::optional<EngineProcess> process = EngineProcess::start(python, package_dir, error);
            // Declared outside the locked block, so a replaced spare is killed and waited for
            // after the mutex is released.
            std::optional<EngineProcess> old;
            {
                std::lock_guard lock(mutex_);
                old.swap(spare_);
                spare_.swap(process);
                spare_python_ = python;
                spare_dir_ = package_dir;
            }
        });
    }

private:
    EngineSpawner() : thread_([this] { serve(); }) {}

    static std::optional<EngineProcess> take_nothing(std::optional<EngineProcess>) { return {}; }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_all();
    }

    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            // The wait ends with an empty queue only when quit_ is set, so jobs posted earlier
            // still run.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // Released while the job runs, because a job from prepare locks the same mutex.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    // Guards the queue, quit_, and the spare with the two paths it was started from.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
    std::optional<EngineProcess> spare_;
    std::filesystem::path spare_python_;
    std::filesystem::path spare_dir_;
    std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace

// The caller owns the process it gets. A spare taken is not replaced here; that needs another
// prepare_engine_process.
std::optional<EngineProcess> take_engine_process(const std::filesystem::path& python,
                                                 const std::filesystem::path& package_dir,
                                                 std::string& error) {
    EngineSpawner& spawner = EngineSpawner::instance();
    if (auto spare = spawner.take_spare(python, package_dir)) return spare;
    return spawner.start(python, package_dir, error);
}

void prepare_engine_process(const std::filesystem::path& python,
                            const std::filesystem::path& package_dir) {
    EngineSpawner::instance().prepare(python, package_dir);
}

}  // namespace orvs
