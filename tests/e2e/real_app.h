// The real program in a home of its own for the end-to-end tests: its own data, config, cache and
// runtime folders, the file token store, the fake Brisko service as its service, its output in a
// log shown when a test fails, and its test control channel.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/prefs.h"
#include "control_client.h"
#include "fake_service.h"
#include "process/child_process.h"
#include "testing/temp_dir.h"

namespace brisko::test {

// Hang guards in real time; every wait ends as soon as its state is seen.
inline constexpr std::chrono::seconds kStartGuard{60};
inline constexpr std::chrono::seconds kGuard{30};

struct Profile {
    // A refresh token in the file store that the fake service's issuer takes; none starts the
    // program signed out, as on a first launch.
    std::optional<std::string> refresh_token = "rt-e2e";
    // The OpenID issuer the program signs in with; empty: the fake service's own.
    std::string issuer{};
    // Added to the program's environment (a sound server of the test's own, say), in place of
    // the same names.
    std::vector<std::string> env{};
    // The program to run; empty: the one this tree builds.
    std::string program{};
};

// The program with one granted folder. It can be started again in the same home after it ended.
class RealApp {
  public:
    explicit RealApp(fake::FakeService& svc, Profile profile = {})
        : svc_(svc),
          issuer_(profile.issuer.empty() ? svc.issuer_url() : profile.issuer),
          extra_env_(std::move(profile.env)),
          program_(profile.program.empty() ? BRISKO_APP : std::move(profile.program)) {
        namespace fs = std::filesystem;
        ::chmod(work_.path().c_str(), 0700);
        for (const char* d : {"home", "data", "config", "cache", "run", "control"}) {
            fs::create_directories(work_ / d);
            fs::permissions(work_ / d, fs::perms::owner_all, fs::perm_options::replace);
        }
        fs::create_directories(data());
        if (profile.refresh_token) {
            TempDir::write(token_file(), *profile.refresh_token);
            fs::permissions(token_file(), fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::replace);
            svc_.accept_refresh_token(*profile.refresh_token);
        }
        fs::create_directories(project());
        save_settings(false);
        set_appearance("prefer-light");
    }
    ~RealApp() {
        if (app_) app_->stop();
        if (::testing::Test::HasFailure()) {
            std::cerr << "---- the program's log\n" << TempDir::read(log()) << "----\n";
        }
    }
    RealApp(const RealApp&) = delete;
    RealApp& operator=(const RealApp&) = delete;

    std::filesystem::path work() const { return work_.path(); }
    std::filesystem::path home() const { return work_ / "home"; }
    std::filesystem::path data_home() const { return work_ / "data"; }
    std::filesystem::path config_home() const { return work_ / "config"; }
    std::filesystem::path data() const { return data_home() / "com.brisko.desktop"; }
    std::filesystem::path app_data() const { return data(); }
    std::filesystem::path token_file() const { return data() / "session.json"; }
    std::filesystem::path project() const { return home() / "Projects"; }
    std::filesystem::path log() const { return work_ / "app.log"; }

    // The desktop's default browser in the program's home: a desktop entry for the http and https
    // schemes, named the default in mimeapps.list, that runs this shell script with the address.
    void set_browser(const std::string& script_text) const {
        const std::filesystem::path script = work() / "browser" / "browser.sh";
        TempDir::write(script, script_text);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        TempDir::write(
            data_home() / "applications" / "e2e-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Scripted browser\nExec=" + script.string() +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                "NoDisplay=true\n");
        TempDir::write(config_home() / "mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                       "x-scheme-handler/https=e2e-browser.desktop\n");
    }

    // The explainer before a person's first notes counts as seen: a start records at once.
    void skip_meeting_explainer() { save_settings(true); }

    // Starts the program (in the tray only with `background`, else as a person launches it) and
    // connects to its control.
    bool start(bool background = true) {
        // A socket of its own per start: a killed run leaves its socket file behind.
        const std::string socket =
            (work_ / "control" / ("app-" + std::to_string(++starts_) + ".sock")).string();
        const std::vector<std::string> env = environment(socket);
        // The shell keeps the program's pid (exec) and adds its output to the log file.
        auto started = ChildProcess::start(
            {"/bin/sh", "-c",
             background ? "exec \"$0\" --background >>\"$1\" 2>&1" : "exec \"$0\" >>\"$1\" 2>&1",
             program_, log().string()},
            env, ChildProcess::Output::discard);
        if (!started) return false;
        control_.reset();
        app_.reset();
        app_.emplace(std::move(*started));
        auto control = ControlClient::connect(socket, kStartGuard);
        if (!control) return false;
        control_.emplace(std::move(*control));
        return true;
    }
    // Launches the program once more while it runs, as a person does from the desktop: the
    // second launch hands over to the running one and ends. Its exit status, -1 when it didn't end.
    int launch_again() {
        return ChildProcess::run(
            {"/bin/sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", program_, log().string()},
            environment((work_ / "control" / "again.sock").string()), kStartGuard);
    }
    ControlClient& control() { return *control_; }
    // The running program's process id; -1 when it doesn't run.
    pid_t pid() const { return app_ ? app_->pid() : -1; }
    // Whether the program started last still runs (one that ended is reaped).
    bool running() { return app_ && app_->running(); }

    // Kills the program as a crash or a power cut would: no clean-up of its own runs.
    bool kill_hard() {
        if (!app_) return false;
        const bool sent = ::kill(app_->pid(), SIGKILL) == 0;
        control_.reset();
        app_.reset();  // reaps it
        return sent;
    }

    // The desktop's light or dark setting, as GNOME keeps it (GSettings in a key file of the
    // program's home, which it watches); the program follows it while running.
    void set_appearance(const std::string& scheme) {
        const std::filesystem::path dir = config_home() / "glib-2.0" / "settings";
        std::filesystem::create_directories(dir);
        TempDir::write(dir / "keyfile.new",
                       "[org/gnome/desktop/interface]\ncolor-scheme='" + scheme + "'\n");
        std::filesystem::rename(dir / "keyfile.new", dir / "keyfile");
    }

  private:
    // The program's environment: its home, its services, its control socket.
    std::vector<std::string> environment(const std::string& socket) const {
        std::vector<std::string> env{"HOME=" + home().string(),
                                     "XDG_DATA_HOME=" + data_home().string(),
                                     "XDG_CONFIG_HOME=" + config_home().string(),
                                     "XDG_CACHE_HOME=" + (work_ / "cache").string(),
                                     "XDG_RUNTIME_DIR=" + (work_ / "run").string(),
                                     "BRISKO_DESKTOP_TOKEN_STORE=file",
                                     "BRISKO_API_URL=" + svc_.url(),
                                     "BRISKO_APP_URL=" + svc_.url() + "/app",
                                     "BRISKO_OIDC_ISSUER=" + issuer_,
                                     "BRISKO_TEST_CONTROL_SOCKET=" + socket,
                                     "GSETTINGS_BACKEND=keyfile",
                                     "BRISKO_LOG=brisko_desktop_lib=debug",
                                     "NO_COLOR=1"};
        for (const auto& extra : extra_env_) {
            // "-NAME" takes the variable away.
            const std::string name = extra.starts_with('-') ? extra.substr(1) + "="
                                                            : extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
            env.push_back(extra);
        }
        return env;
    }

    // The one granted folder, and whether the first meeting's explainer was seen.
    void save_settings(bool explainer_seen) {
        Prefs prefs;
        prefs.folders = {project().string()};
        prefs.meeting_explainer_seen = explainer_seen;
        save_prefs(prefs, data());
    }

    fake::FakeService& svc_;
    std::string issuer_;
    std::vector<std::string> extra_env_;
    std::string program_;
    TempDir work_;
    int starts_ = 0;
    std::optional<ChildProcess> app_;
    std::optional<ControlClient> control_;
};

// Whether the service's first meeting has ended within `timeout`.
inline bool first_meeting_ended(const fake::FakeService& svc, std::chrono::milliseconds timeout) {
    return svc.wait_for(
        [&] {
            const auto all = svc.meetings();
            return !all.empty() && all[0].ended;
        },
        timeout);
}

// The types of the device messages the program sent about request `id`, in order.
inline std::vector<std::string> message_types_of(const fake::FakeService& svc,
                                                 const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : svc.device_messages())
        if (m.json.is_object() && m.json.value("request_id", "") == id)
            out.push_back(m.json.value("type", ""));
    return out;
}

// The next device message of that type about request `id`, within the guard.
inline std::optional<nlohmann::json> wait_request_message(fake::FakeService& svc,
                                                          const std::string& id,
                                                          const std::string& type) {
    return svc.wait_message(
        [&](const nlohmann::json& m) {
            return m.is_object() && m.value("type", "") == type && m.value("request_id", "") == id;
        },
        kGuard);
}

// A device request of the agent Ada to read `path`, with her laptop access `access` ("ask" asks the
// person; "always" runs under the notice alone).
inline nlohmann::json read_request(const std::string& id, const std::string& path,
                                   const std::string& access = "ask") {
    return nlohmann::json{{"type", "request"},
                          {"request_id", id},
                          {"tool", "laptop.files.read"},
                          {"arguments", {{"path", path}}},
                          {"summary", "Reading notes.txt"},
                          {"conversation_id", "conv-e2e"},
                          {"agent",
                           {{"id", "agent-ada"},
                            {"name", "Ada"},
                            {"avatar_seed", "seed-ada"},
                            {"laptop_access", access}}}};
}

}  // namespace brisko::test
