// A live device session against the fake service, a home folder with a granted folder in a temp
// folder, and a recording shell whose prompt windows a test answers as the person would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/tasks.h"
#include "bridge/bridge.h"
#include "bridge/protocol.h"
#include "config/prefs.h"
#include "core_env.h"
#include "requests/approvals.h"

namespace brisko::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Plays the person at the prompt windows: every window the app opens is kept until the test
// answers it. In `auto_answer` mode every prompt is answered at once.
class Person {
  public:
    struct Prompt {
        WindowSpec spec;
        std::string request_id() const { return spec.page.substr(spec.page.find("id=") + 3); }
    };

    void attach(RecordingShell& shell, Core& core) {
        core_ = &core;
        shell.on_open_window = [this](const WindowSpec& spec, std::function<void(bool)> done) {
            if (fail_windows_) {
                done(false);
                return;
            }
            done(true);
            if (auto auto_answer = auto_answer_.load(); auto_answer != kNoAnswer) {
                resolve_prompt(*core_, Prompt{spec}.request_id(), auto_answer);
            }
            {
                std::lock_guard g(mutex_);
                prompts_.push_back(Prompt{spec});
                all_.push_back(spec.label);
            }
            changed_.notify_all();
        };
    }
    void answer_all(PromptAnswer a) { auto_answer_ = a; }
    static constexpr PromptAnswer kNoAnswer = PromptAnswer::cancelled;
    void fail_windows() { fail_windows_ = true; }

    // The next window the app opened (a hang guard in real time).
    std::optional<Prompt> next(std::chrono::milliseconds guard = 20s) {
        std::unique_lock g(mutex_);
        if (!changed_.wait_for(g, guard, [&] { return !prompts_.empty(); })) return std::nullopt;
        auto p = std::move(prompts_.front());
        prompts_.pop_front();
        return p;
    }
    // Whether a window opens within a short real time.
    bool none_within(std::chrono::milliseconds d) {
        std::unique_lock g(mutex_);
        return !changed_.wait_for(g, d, [&] { return !prompts_.empty(); });
    }
    std::vector<std::string> labels() const {
        std::lock_guard g(mutex_);
        return all_;
    }

  private:
    Core* core_ = nullptr;
    std::atomic<bool> fail_windows_{false};
    std::atomic<PromptAnswer> auto_answer_{kNoAnswer};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Prompt> prompts_;
    std::vector<std::string> all_;
};

struct RequestEnvOptions {
    double speed = 100;
    TestClock::Overrides overrides = {};
};

// The socket's opening and the wait for ready keep their real limit: scaled, they would be
// 150 ms, which a loaded machine's TLS handshake can outlast.
inline TestClock::Overrides with_real_open_limit(TestClock::Overrides o) {
    o.try_emplace(kOpenLimit, kOpenLimit);
    return o;
}

// The Core harness with a live device session: the requests and ChatGPT tests share it.
class RequestEnv : public CoreEnv {
  public:
    static inline const Uuid kDevice = *Uuid::parse("0d4f6a1e-2b3c-4d5e-8f90-a1b2c3d4e5f6");

    explicit RequestEnv(RequestEnvOptions o = {})
        : CoreEnv({.speed = o.speed, .overrides = with_real_open_limit(std::move(o.overrides))}),
          home_env("HOME", home.path().c_str()) {
        std::filesystem::create_directories(project());
        core->prefs.lock()->folders = {project().string()};
        person.attach(shell, *core);
    }
    ~RequestEnv() {
        svc.device_close(1000);
        if (session.valid()) session.wait_for(20s);
        runtime->stop();
    }

    // The granted folder, under the temporary home.
    std::filesystem::path project() const { return home.path() / "Projects"; }
    std::string project_real() const { return std::filesystem::canonical(project()).string(); }

    // Signs in and opens a device session; true once it is ready.
    bool connect() {
        sign_in("rt-1");
        session = start(bridge_session(core, kDevice, "at-rt-1", incoming_handlers()));
        return eventually([&] { return core->bridge_tx.get().has_value(); });
    }

    bool send(const json& message) { return svc.device_send_json(message); }

    // The next message about `request_id` of that type.
    std::optional<json> wait(const std::string& request_id, const std::string& type,
                             std::chrono::milliseconds guard = 20s) {
        return svc.wait_message(
            [&](const json& m) {
                return m.is_object() && m.value("type", "") == type &&
                       m.value("request_id", "") == request_id;
            },
            guard);
    }
    // Every message about `request_id` so far, as sent.
    std::vector<std::string> texts_of(const std::string& request_id) const {
        std::vector<std::string> out;
        for (const auto& m : svc.device_messages())
            if (m.json.is_object() && m.json.value("request_id", "") == request_id)
                out.push_back(m.text);
        return out;
    }
    std::vector<std::string> types_of(const std::string& request_id) const {
        std::vector<std::string> out;
        for (const auto& m : svc.device_messages())
            if (m.json.is_object() && m.json.value("request_id", "") == request_id)
                out.push_back(m.json.value("type", ""));
        return out;
    }

    std::vector<Grant> saved_grants() const { return load_prefs(dir.path()).grants; }

    TempDir home;  // outlives everything that writes into it
    ScopedEnv home_env;
    Person person;
    std::future<BridgeOutcome> session;
};

// A request message; `agent` and `extra` members are merged in.
inline json request(const std::string& id, const std::string& tool, json arguments,
                    const std::string& summary, const std::string& access = "ask",
                    const std::string& conversation = "conv-1") {
    return json{{"type", "request"},
                {"request_id", id},
                {"tool", tool},
                {"arguments", std::move(arguments)},
                {"summary", summary},
                {"conversation_id", conversation},
                {"agent",
                 {{"id", "agent-ada"},
                  {"name", "Ada"},
                  {"avatar_seed", "seed-ada"},
                  {"laptop_access", access}}}};
}

}  // namespace brisko::test
