// A private PulseAudio daemon for one test: two null sinks ("speakers", the default sink, and
// "mic_in"), and the default source "mic" fed by mic_in's monitor, on a socket of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace audio_test {

inline std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// The process's environment with `overrides` ("NAME=value") in place of the same names;
// "-NAME" removes the variable.
inline std::vector<std::string> merged_env(const std::vector<std::string>& overrides) {
    auto name_of = [](const std::string& e) {
        const std::string s = e.front() == '-' ? e.substr(1) : e;
        return s.substr(0, s.find('='));
    };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
        if (!replaced) out.push_back(entry);
    }
    for (const auto& o : overrides)
        if (o.front() != '-') out.push_back(o);
    return out;
}

// Starts a program with standard output (and, for daemons, standard error) on /dev/null; its pid,
// or -1. A daemon left behind by a failed test must not hold the test runner's output open.
inline pid_t spawn_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           bool quiet_stderr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = merged_env(env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet_stderr)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to its end (hang guard: 30 s); its exit status, or -1.
inline int run_program(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
    const pid_t pid = spawn_program(args, env, false);
    if (pid <= 0) return -1;
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A child process that runs until stopped.
class Child {
  public:
    Child() = default;
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env)
        : pid_(spawn_program(args, env, true)) {}
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = o.pid_;
            o.pid_ = -1;
        }
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

class PulseDaemon {
  public:
    // `extra` lines go at the end of the daemon's script (they may change the defaults).
    explicit PulseDaemon(const std::string& extra = {}) {
        const std::string binary = find_program("pulseaudio");
        if (binary.empty()) {
            skip_reason_ = "pulseaudio is not installed";
            return;
        }
        std::string pattern = "/tmp/brisko-pa-XXXXXX";  // short: socket paths have 108 bytes
        dir_ = mkdtemp(pattern.data());
        socket_ = dir_ + "/native";
        {
            std::ofstream script(dir_ + "/daemon.pa");
            // The socket comes last, so a client that can connect finds every device in place.
            script << "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
                   << "load-module module-null-sink sink_name=mic_in rate=48000 channels=1\n"
                   << "load-module module-remap-source master=mic_in.monitor source_name=mic\n"
                   << "set-default-sink speakers\n"
                   << "set-default-source mic\n"
                   << extra
                   << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_
                   << "\n";
        }
        // As root the daemon only needs a private home and runtime folder.
        env_ = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PULSE_RUNTIME_PATH=" + dir_ + "/rt",
                "PULSE_STATE_PATH=" + dir_ + "/state", "PULSE_SERVER=" + server(),
                // Daemons of tests running side by side would fight over one bus name.
                "-DBUS_SESSION_BUS_ADDRESS"};
        daemon_ = Child({binary, "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                         "--disallow-exit", "--use-pid-file=false", "--disable-shm=true",
                         "--log-target=file:" + dir_ + "/log", "-F", dir_ + "/daemon.pa"},
                        env_);
        if (daemon_.pid() <= 0) {
            skip_reason_ = "couldn't start pulseaudio";
            return;
        }
        // Hang guard only: the daemon is normally up within a fraction of a second.
        for (int i = 0; i < 1000; ++i) {
            if (can_connect()) return;
            int status = 0;
            if (waitpid(daemon_.pid(), &status, WNOHANG) == daemon_.pid()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        skip_reason_ = "pulseaudio didn't come up; its log is in " + dir_ + "/log";
    }
    ~PulseDaemon() {
        daemon_.stop();
        if (!dir_.empty() && skip_reason_.empty()) std::filesystem::remove_all(dir_);
    }
    const std::string& skip_reason() const { return skip_reason_; }
    // Ends the daemon, as a crashed sound server would go.
    void kill_now() { daemon_.stop(); }
    std::string server() const { return "unix:" + socket_; }
    const std::string& dir() const { return dir_; }
    // Environment for client programs of this daemon.
    const std::vector<std::string>& env() const { return env_; }

  private:
    bool can_connect() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }
    std::string dir_;
    std::string socket_;
    std::string skip_reason_;
    std::vector<std::string> env_;
    Child daemon_;
};

}  // namespace audio_test
