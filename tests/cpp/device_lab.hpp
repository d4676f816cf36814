// The test-device lab (scripts/device_lab.py) from C++ tests and benchmarks.
//
// A program that uses it runs under a lab session (CTest registers it so: DEVICE_LAB in
// tests/CMakeLists.txt), inside the session's workstation namespace. `DeviceLab::up` boots a
// Debian 12 device and returns its address, accounts and host keys; every other call acts on a
// device by name. When devices cannot run here, `unavailable()` holds the reason and the tests
// skip with it (GTEST_SKIP() << lab.unavailable()).
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace orvs::test {

struct LabRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs ARGV with INPUT on its standard input; both outputs are read in one loop.
inline LabRun run_lab_process(const std::vector<std::string>& argv, const std::string& input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("device lab: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("device lab: cannot start " + argv[0]);
    }
    if (!input.empty()) {
        size_t written = 0;
        while (written < input.size()) {
            const ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
    }
    close(in_pipe[1]);
    LabRun run;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Devices cannot run here (not root, no device root, no systemd-nspawn): a reason to skip.
struct LabUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct LabAccount {
    std::string password;
    std::string home;
    bool sudo = false;
    bool py_envs = false;
};

struct LabDevice {
    std::string name;
    std::string address;
    int port = 22;
    std::string mac;
    std::string netns;
    std::string fingerprint;  // SHA256:… of the ed25519 host key
    std::string known_hosts;  // OpenSSH lines for the address
    std::map<std::string, LabAccount> accounts;
    nlohmann::json json;

    const std::string& password(const std::string& login) const {
        return accounts.at(login).password;
    }
};

class DeviceLab {
public:
    static constexpr int UNAVAILABLE = 77;

    DeviceLab() {
        if (const char* reason = std::getenv("ORVS_DEVICE_LAB_UNAVAILABLE"); reason && *reason)
            reason_ = reason;
        else if (!std::getenv("ORVS_DEVICE_LAB"))
            reason_ =
                "not run under a device lab session (scripts/device_lab.py session -- "
                "PROGRAM)";
    }

    // Empty when devices can be asked for; the reason otherwise (also after an `up` that
    // found no device root).
    const std::string& unavailable() const { return reason_; }

    // A booted device. Throws LabUnavailable with the reason to skip, or std::runtime_error with
    // the lab's text (nspawn's output for a device that does not boot).
    LabDevice up(const std::string& name = {},
                 const std::map<std::string, std::string>& passwords = {}) {
        std::vector<std::string> args{"up"};
        if (!name.empty()) args.insert(args.end(), {"--name", name});
        for (const auto& [login, text] : passwords)
            args.push_back("--password=" + login + "=" + text);
        return device_from(call(args));
    }

    // A namespace with an addressed "eth0" and no container.
    LabDevice up_namespace(const std::string& name = {}) {
        std::vector<std::string> args{"up", "--no-container"};
        if (!name.empty()) args.insert(args.end(), {"--name", name});
        return device_from(call(args));
    }

    // With `address`: the device's own network files moved it there; it is awaited there.
    LabDevice boot(const std::string& name, const std::string& address = {}) {
        std::vector<std::string> args{"boot", name};
        if (!address.empty()) args.insert(args.end(), {"--address", address});
        return device_from(call(args));
    }
    LabDevice rekey(const std::string& name) { return device_from(call({"rekey", name})); }
    void down(const std::string& name) { call({"down", name}); }
    void power_off(const std::string& name) { call({"power-off", name}); }
    void pause_sshd(const std::string& name) { call({"pause-sshd", name}); }
    void resume_sshd(const std::string& name) { call({"resume-sshd", name}); }
    void link_down(const std::string& name) { call({"link-down", name}); }
    void link_up(const std::string& name) { call({"link-up", name}); }
    nlohmann::json info() { return call({"info"}); }
    void default_route(bool on) { call({"default-route", on ? "on" : "off"}); }

    // The container's exit status once it has ended (133 after a reboot inside).
    int wait_stopped(const std::string& name, double timeout_s = 60) {
        return call({"wait-stopped", name, "--timeout", std::to_string(timeout_s)})
            .at("exit_status")
            .get<int>();
    }

    // Runs ARGV as root inside the device.
    LabRun exec(const std::string& name, const std::vector<std::string>& argv,
                const std::string& input = {}, double timeout_s = 60) {
        std::vector<std::string> args{python(), script(), "exec", "--timeout",
                                      std::to_string(timeout_s)};
        if (!input.empty()) args.push_back("--stdin");
        args.insert(args.end(), {name, "--"});
        args.insert(args.end(), argv.begin(), argv.end());
        return run_lab_process(args, input);
    }

    // A shell command line inside the device (sh -c), as root.
    LabRun shell(const std::string& name, const std::string& command, const std::string& input = {},
                 double timeout_s = 60) {
        return exec(name, {"/bin/sh", "-c", command}, input, timeout_s);
    }

private:
    static std::string script() { return std::string(ORVS_SOURCE_ROOT) + "/scripts/device_lab.py"; }
    static std::string python() {
#ifdef ORVS_PYTHON_EXECUTABLE
        return ORVS_PYTHON_EXECUTABLE;
#else
        return "/usr/bin/python3";
#endif
    }

    nlohmann::json call(const std::vector<std::string>& args) {
        if (!reason_.empty()) throw LabUnavailable(reason_);
        std::vector<std::string> argv{python(), script()};
        argv.insert(argv.end(), args.begin(), args.end());
        const LabRun run = run_lab_process(argv, {});
        if (run.status == UNAVAILABLE) {
            reason_ = run.err;
            while (!reason_.empty() && (reason_.back() == '\n' || reason_.back() == ' '))
                reason_.pop_back();
            throw LabUnavailable(reason_);
        }
        if (run.status != 0)
            throw std::runtime_error("device lab " + args.front() + ": " + run.err);
        return nlohmann::json::parse(run.out);
    }

    static LabDevice device_from(const nlohmann::json& json) {
        LabDevice device;
        device.json = json;
        device.name = json.at("name").get<std::string>();
        device.address = json.at("address").get<std::string>();
        device.port = json.at("port").get<int>();
        device.mac = json.at("mac").get<std::string>();
        device.netns = json.at("netns").get<std::string>();
        device.fingerprint = json.at("fingerprint").get<std::string>();
        device.known_hosts = json.at("known_hosts").get<std::string>();
        for (const auto& [login, account] : json.at("accounts").items()) {
            device.accounts[login] = LabAccount{
                account.at("password").get<std::string>(), account.at("home").get<std::string>(),
                account.at("sudo").get<bool>(), account.at("py_envs").get<bool>()};
        }
        return device;
    }

    std::string reason_;
};

// For a program started by hand (a benchmark): when it does not run under a lab session yet, it
// becomes a session that runs the program again (this call then does not return); under a
// session it returns and the program goes on. Where the lab cannot run, the session runs the
// program with the reason in ORVS_DEVICE_LAB_UNAVAILABLE.
inline void run_under_lab_session(int argc, char** argv) {
    if (std::getenv("ORVS_DEVICE_LAB") || std::getenv("ORVS_DEVICE_LAB_UNAVAILABLE")) return;
    std::vector<std::string> args{
#ifdef ORVS_PYTHON_EXECUTABLE
        ORVS_PYTHON_EXECUTABLE,
#else
        "/usr/bin/python3",
#endif
        std::string(ORVS_SOURCE_ROOT) + "/scripts/device_lab.py", "session", "--"};
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    args.push_back(length > 0 ? std::string(self, static_cast<size_t>(length)) : argv[0]);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> exec_args;
    for (std::string& arg : args) exec_args.push_back(arg.data());
    exec_args.push_back(nullptr);
    execv(exec_args[0], exec_args.data());
    throw std::runtime_error("device lab: cannot start " + args[0]);
}

}  // namespace orvs::test
