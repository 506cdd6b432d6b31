// A live device session against the fake service, a home folder with a granted folder in a temp
// folder, and a recording shell whose prompt windows a test answers as the person would.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "auth/token_store.h"
#include "bridge/bridge.h"
#include "config/prefs.h"
#include "core/clock.h"
#include "core/core.h"
#include "core/runtime.h"
#include "app/setup.h"
#include "requests/approvals.h"
#include "fake_service.h"
#include "net/http_client.h"
#include "recording_shell.h"
#include "testing/temp_dir.h"

namespace brisko::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits run `speed` times faster than real time; the wall time stands still unless moved.
// Single fixed times can be given a real length of their own.
class FrozenClock final : public Clock {
  public:
    using Overrides = std::map<std::chrono::nanoseconds, std::chrono::nanoseconds>;
    explicit FrozenClock(double speed, Overrides overrides = {})
        : speed_(speed), overrides_(std::move(overrides)) {}
    std::int64_t now_ms() const override { return now_ms_.load(); }
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const override {
        if (auto it = overrides_.find(d); it != overrides_.end()) return it->second;
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(d.count()) / speed_));
    }
    void advance(std::chrono::seconds d) { now_ms_ += std::chrono::milliseconds(d).count(); }

  private:
    double speed_;
    Overrides overrides_;
    std::atomic<std::int64_t> now_ms_{1'750'000'000'000};
};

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
    FrozenClock::Overrides overrides = {};
};

class RequestEnv {
  public:
    static inline const Uuid kDevice = *Uuid::parse("0d4f6a1e-2b3c-4d5e-8f90-a1b2c3d4e5f6");

    explicit RequestEnv(RequestEnvOptions o = {})
        : home_env("HOME", home.path().c_str()),
          clock(std::make_shared<FrozenClock>(o.speed, std::move(o.overrides))),
          runtime(std::make_unique<Runtime>(4, 2)) {
        std::filesystem::create_directories(project());
        core = std::make_shared<Core>();
        core->shell = &shell;
        core->runtime = runtime.get();
        core->clock = clock;
        core->config = {svc.url(), svc.url() + "/app", svc.issuer_url(), "brisko-desktop"};
        core->data_dir = data.path();
        core->token_file = data.path() / "session.json";
        core->token_store = make_file_token_store(*core->token_file);
        core->http = std::make_shared<net::HttpClient>(*net::HttpClient::create({}));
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
        svc.accept_refresh_token("rt-1");
        core->token_set.set(TokenSet{"at-rt-1", "rt-1", clock->now_ms() / 1000 + 1'000'000});
        core->refresh_token.set("rt-1");
        session = boost::asio::co_spawn(
            runtime->executor(), bridge_session(core, kDevice, "at-rt-1", incoming_handlers()), boost::asio::use_future);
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

    std::vector<Grant> saved_grants() const { return load_prefs(data.path()).grants; }

    static bool eventually(const std::function<bool()>& cond,
                           std::chrono::milliseconds guard = 20s) {
        auto end = std::chrono::steady_clock::now() + guard;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    TempDir home;  // outlive everything that writes into them
    TempDir data;
    ScopedEnv home_env;
    fake::FakeService svc;
    RecordingShell shell;
    Person person;
    std::shared_ptr<FrozenClock> clock;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<Core> core;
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
