// A private PulseAudio daemon for one test: two null sinks ("speakers", the default sink, and
// "mic_in"), and the default source "mic" fed by mic_in's monitor, on a socket of its own.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace audio_test {

using brisko::test::ChildProcess;
using brisko::test::find_program;

class PulseDaemon {
  public:
    // `extra` lines go at the end of the daemon's script (they may change the defaults).
    explicit PulseDaemon(const std::string& extra = {}) {
        if (!brisko::test::have_program("pulseaudio")) {
            skip_reason_ = "pulseaudio is not installed";
            return;
        }
        dir_ = brisko::test::make_temp_dir("pa", "/tmp").string();  // short: a socket's path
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
                // Daemons of tests running side by side would fight over one bus name; with a
                // display the bus library would find (or start) one through the X server.
                "-DBUS_SESSION_BUS_ADDRESS", "-DISPLAY"};
        launch();
    }
    ~PulseDaemon() {
        daemon_.reset();
        if (!dir_.empty() && skip_reason_.empty()) std::filesystem::remove_all(dir_);
    }
    const std::string& skip_reason() const { return skip_reason_; }
    // Ends the daemon, as a crashed sound server would go.
    void kill_now() { daemon_.reset(); }
    // SIGKILL: the daemon gets no chance to tell its clients or tidy its socket.
    void kill_hard() {
        if (daemon_) ::kill(daemon_->pid(), SIGKILL);
        daemon_.reset();
    }
    // Starts the daemon again on the same socket with the same devices; false when it didn't come
    // up (skip_reason() then says why).
    bool restart() {
        daemon_.reset();
        skip_reason_.clear();
        launch();
        return skip_reason_.empty();
    }
    std::string server() const { return "unix:" + socket_; }
    // The daemon's process id; -1 when it doesn't run.
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }
    const std::string& dir() const { return dir_; }
    // Environment for client programs of this daemon.
    const std::vector<std::string>& env() const { return env_; }

  private:
    void launch() {
        auto daemon = ChildProcess::start(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
             "--disallow-exit", "--use-pid-file=false", "--disable-shm=true",
             "--log-target=file:" + dir_ + "/log", "-F", dir_ + "/daemon.pa"},
            env_, ChildProcess::Output::discard);
        if (daemon) daemon_.emplace(std::move(*daemon));
        if (!daemon_) {
            skip_reason_ = "couldn't start pulseaudio";
            return;
        }
        // Hang guard only: the daemon is normally up within a fraction of a second.
        bool up = false;
        brisko::test::eventually([&] { return (up = can_connect()) || !daemon_->running(); },
                                 std::chrono::seconds(10), std::chrono::milliseconds(10));
        if (up) return;
        skip_reason_ = "pulseaudio didn't come up; its log is in " + dir_ + "/log";
    }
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
    std::optional<ChildProcess> daemon_;
};

}  // namespace audio_test
