// The real program for the end-to-end tests: started in a home of its own against the fake Brisko
// service, driven through its test control channel.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/prefs.h"
#include "control_client.h"
#include "fake_service.h"
#include "process/child_process.h"
#include "testing/temp_dir.h"

namespace brisko::test {

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeService;

constexpr const char* kRefreshToken = "rt-e2e";
// Hang guards in real time; every wait ends as soon as its state is seen.
constexpr auto kStartGuard = 60s;
constexpr auto kGuard = 30s;

// The program in a home of its own: signed in (the file token store holds a refresh token the
// fake service's issuer takes), one granted folder, its output in a log shown when a test fails.
class RealApp {
  public:
    explicit RealApp(FakeService& svc) : svc_(svc) {
        ::chmod(work_.path().c_str(), 0700);
        for (const char* d : {"home", "data", "config", "cache", "run", "control"}) {
            fs::create_directories(work_ / d);
            fs::permissions(work_ / d, fs::perms::owner_all, fs::perm_options::replace);
        }
        const fs::path data = work_ / "data" / "com.brisko.desktop";
        fs::create_directories(data);
        TempDir::write(data / "session.json", kRefreshToken);
        fs::permissions(data / "session.json", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        fs::create_directories(project());
        Prefs prefs;
        prefs.folders = {project().string()};
        save_prefs(prefs, data);
        set_appearance("prefer-light");
        svc_.accept_refresh_token(kRefreshToken);
    }
    ~RealApp() {
        if (app_) app_->stop();
        if (::testing::Test::HasFailure()) {
            std::cerr << "---- the program's log\n" << TempDir::read(log()) << "----\n";
        }
    }
    RealApp(const RealApp&) = delete;
    RealApp& operator=(const RealApp&) = delete;

    fs::path home() const { return work_ / "home"; }
    fs::path project() const { return home() / "Projects"; }
    fs::path log() const { return work_ / "app.log"; }

    // Starts the program in the tray only (no Agent Home window) and connects to its control.
    // `env` is added to the program's environment (a sound server of the test's own, say).
    bool start(const std::vector<std::string>& env = {}) {
        const std::string socket = (work_ / "control" / "app.sock").string();
        // The shell keeps the program's pid (exec) and sends its output to the log file.
        std::vector<std::string> all{"HOME=" + home().string(),
                                     "XDG_DATA_HOME=" + (work_ / "data").string(),
                                     "XDG_CONFIG_HOME=" + (work_ / "config").string(),
                                     "XDG_CACHE_HOME=" + (work_ / "cache").string(),
                                     "XDG_RUNTIME_DIR=" + (work_ / "run").string(),
                                     "BRISKO_DESKTOP_TOKEN_STORE=file",
                                     "BRISKO_API_URL=" + svc_.url(),
                                     "BRISKO_APP_URL=" + svc_.url() + "/app",
                                     "BRISKO_OIDC_ISSUER=" + svc_.issuer_url(),
                                     "BRISKO_TEST_CONTROL_SOCKET=" + socket,
                                     "GSETTINGS_BACKEND=keyfile",
                                     "BRISKO_LOG=brisko_desktop_lib=debug",
                                     "NO_COLOR=1"};
        all.insert(all.end(), env.begin(), env.end());
        auto started = ChildProcess::start(
            {"/bin/sh", "-c", "exec \"$0\" --background >\"$1\" 2>&1", BRISKO_APP, log().string()},
            all, ChildProcess::Output::discard);
        if (!started) return false;
        app_.emplace(std::move(*started));
        auto control = ControlClient::connect(socket, kStartGuard);
        if (!control) return false;
        control_.emplace(std::move(*control));
        return true;
    }
    ControlClient& control() { return *control_; }

    // The desktop's light or dark setting, as GNOME keeps it (GSettings in a key file of the
    // program's home, which it watches); the program follows it while running.
    void set_appearance(const std::string& scheme) {
        const fs::path dir = work_ / "config" / "glib-2.0" / "settings";
        fs::create_directories(dir);
        TempDir::write(dir / "keyfile.new",
                       "[org/gnome/desktop/interface]\ncolor-scheme='" + scheme + "'\n");
        fs::rename(dir / "keyfile.new", dir / "keyfile");
    }

  private:
    FakeService& svc_;
    TempDir work_;
    std::optional<ChildProcess> app_;
    std::optional<ControlClient> control_;
};

}  // namespace e2e

}  // namespace brisko::test
