// brisko-devservice: the fake service run as the local development service, with its control
// routes under /dev/ (scripts/dev drives them). Prints a line on every request and device message
// it receives on standard output (what a person follows the app by; scripts/dev sent shows what
// the app sent).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "dev_control.h"
#include "fake_service.h"
#include "fake_stt.h"

namespace {

int usage() {
    std::cerr
        << "usage: brisko-devservice [--port N] [--host ADDRESS] [--accept-refresh-token T]...\n"
           "                         [--live-notes] [--data-dir DIR]\n";
    return 2;
}

// The sign-ins (refresh tokens) the service has handed out, kept in its data folder so a
// restart of the service does not sign the app out. One token a line, private to the user.
class SignIns {
  public:
    explicit SignIns(std::filesystem::path dir) : file_(std::move(dir) / "sign-ins") {}

    std::set<std::string> load() const {
        std::set<std::string> tokens;
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) tokens.insert(line);
        }
        return tokens;
    }

    // Writes the tokens that are still good when they differ from what the file holds.
    void save(const brisko::fake::FakeService& service, std::set<std::string>& known) {
        std::set<std::string> now;
        for (const auto& t : known) {
            if (service.refresh_token_known(t)) now.insert(t);
        }
        for (const auto& issued : service.issued_tokens()) {
            if (!issued.refresh_token.empty() &&
                service.refresh_token_known(issued.refresh_token)) {
                now.insert(issued.refresh_token);
            }
        }
        if (now == saved_) return;
        std::error_code ec;
        std::filesystem::create_directories(file_.parent_path(), ec);
        ::chmod(file_.parent_path().c_str(), 0700);
        const auto tmp = file_.string() + ".tmp";
        const int fd =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::cerr << "brisko-devservice: cannot keep the sign-ins in " << file_ << "\n";
            return;
        }
        std::string text;
        for (const auto& t : now) text += t + "\n";
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::fsync(fd);
        ::close(fd);
        if (written && std::rename(tmp.c_str(), file_.c_str()) == 0) {
            saved_ = now;
            known = std::move(now);
        }
    }

  private:
    std::filesystem::path file_;
    std::set<std::string> saved_;
};

}  // namespace

int main(int argc, char** argv) {
    brisko::fake::FakeServiceOptions options;
    options.port = 8088;
    std::vector<std::string> tokens;
    bool live_notes = false;
    std::optional<std::filesystem::path> data_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--live-notes") {
            live_notes = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                return usage();
            }
            options.port = static_cast<unsigned short>(port);
        } else if (arg == "--host") {
            options.host = value;
        } else if (arg == "--accept-refresh-token") {
            tokens.push_back(value);
        } else if (arg == "--data-dir") {
            data_dir = value;
        } else {
            return usage();
        }
    }

    // Block the stop signals before the service's thread starts, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    static std::mutex out;
    options.echo = [](const std::string& line) {
        std::lock_guard lock(out);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    // The control routes drive the app by hand; they are for this machine only.
    if (options.host != "127.0.0.1" && options.host != "::1") {
        std::cerr << "brisko-devservice: the control routes need a loopback address\n";
        return 2;
    }
    try {
        // Plain WebSocket on loopback, like the service itself: the app has no way to be told
        // of the fake's own certificate authority outside the tests.
        std::unique_ptr<brisko::fake::FakeStt> stt;
        brisko::fake::DevControlOptions control;
        if (live_notes) {
            stt = std::make_unique<brisko::fake::FakeStt>(
                brisko::fake::FakeSttOptions{.tls = false, .host = options.host});
            stt->set_script(brisko::fake::dev_live_script());
            control.stt_url = stt->url();
            control.stt_api_key = brisko::fake::SttScript{}.api_key;
            control.live = true;
            control.live_peer = stt.get();
        }
        brisko::fake::FakeService service(std::move(options));
        // It keeps no devices across a restart: the app's device from before is told it is
        // unknown and registers anew, so the laptop keeps its own name, not a stand-in.
        service.set_known_devices_only(true);
        for (auto& t : tokens) {
            service.accept_refresh_token(std::move(t));
        }
        std::optional<SignIns> sign_ins;
        std::set<std::string> kept;
        if (data_dir) {
            sign_ins.emplace(*data_dir);
            kept = sign_ins->load();
            for (const auto& t : kept) service.accept_refresh_token(t);
        }
        // Saved a moment after each sign-in or refresh, and once more at the end.
        std::mutex saver_mutex;
        std::condition_variable saver_wake;
        bool stopping = false;
        std::thread saver([&] {
            if (!sign_ins) return;
            std::unique_lock lock(saver_mutex);
            while (!stopping) {
                saver_wake.wait_for(lock, std::chrono::seconds(1));
                sign_ins->save(service, kept);
            }
        });
        brisko::fake::add_dev_control(service, std::move(control));
        if (stt) {
            std::cerr << "brisko-devservice: live speech-to-text on " << stt->url() << "\n";
        }
        std::cerr << "brisko-devservice listening on " << service.url() << " (issuer "
                  << service.issuer_url() << ", web app " << service.url() << "/app/)\n";
        int sig = 0;
        sigwait(&signals, &sig);
        {
            std::lock_guard lock(saver_mutex);
            stopping = true;
        }
        saver_wake.notify_one();
        saver.join();
    } catch (const std::exception& e) {
        std::cerr << "brisko-devservice: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
