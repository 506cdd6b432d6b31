// The dispatcher on the Core harness: calls a command as a page would and waits for its one reply.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "core/app_state.h"
#include "core_env.h"

namespace brisko::test {

using json = nlohmann::json;

// The meetings controller as the commands see it: every call recorded in order.
class FakeMeetings : public MeetingCommands {
  public:
    // Returns snapshot_, which starts as {"state":"idle"}; no member of this class changes it, so
    // every snapshot reply in these tests is that text.
    std::expected<std::string, std::string> snapshot_json() override {
        log("snapshot");
        std::lock_guard g(mutex_);
        return snapshot_;
    }
    bool is_taking_notes() override {
        log("is_taking_notes");
        std::lock_guard g(mutex_);
        return taking_notes_;
    }
    // Logs the offer's app key, or "none" when there is no offer, so a test can tell a plain start
    // from one that follows an accepted offer.
    void start_taking_notes(std::optional<OfferedCall> offer) override {
        log("start_taking_notes:" + (offer ? offer->app_key : std::string("none")));
    }
    void stop_taking_notes() override { log("stop_taking_notes"); }
    void clear_interrupted_note() override { log("clear_interrupted_note"); }
    // std::exchange hands the stored offer over at most once, so a second call returns nullopt; a
    // dismiss records the app key only when an offer was actually there.
    std::optional<OfferedCall> take_offer(bool dismiss) override {
        log(std::string("take_offer:") + (dismiss ? "dismiss" : "keep"));
        std::lock_guard g(mutex_);
        auto offer = std::exchange(offer_, std::nullopt);
        if (offer && dismiss) dismissed_.push_back(offer->app_key);
        return offer;
    }
    void emit_meeting_changed() override { log("emit_meeting_changed"); }
    void on_explainer_answer(bool go) override {
        log(std::string("on_explainer_answer:") + (go ? "true" : "false"));
    }
    // Logs the patch as compact JSON, e.g. {"language":"de"}, then completes without awaiting
    // anything and answers with whatever set_settings_answer last stored.
    boost::asio::awaitable<std::expected<std::string, std::string>> update_settings(
        json patch) override {
        log("update_settings:" + patch.dump());
        std::lock_guard g(mutex_);
        co_return settings_answer_;
    }

    void set_offer(OfferedCall offer) {
        std::lock_guard g(mutex_);
        offer_ = std::move(offer);
    }
    void set_taking_notes(bool on) {
        std::lock_guard g(mutex_);
        taking_notes_ = on;
    }
    void set_settings_answer(std::expected<std::string, std::string> answer) {
        std::lock_guard g(mutex_);
        settings_answer_ = std::move(answer);
    }
    std::vector<std::string> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }
    std::vector<std::string> dismissed() const {
        std::lock_guard g(mutex_);
        return dismissed_;
    }

  private:
    // Takes the mutex itself, so every overriding method logs before locking; std::mutex is not
    // recursive, and logging while holding it would deadlock.
    void log(std::string call) {
        std::lock_guard g(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable so the const readers calls() and dismissed() can lock it while other threads are
    // still recording.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> dismissed_;
    std::optional<OfferedCall> offer_;
    bool taking_notes_ = false;
    std::string snapshot_ = R"({"state":"idle"})";
    // The default answer is the reply MeetingSettingsCommands expects for every patch unless a
    // test replaces it.
    std::expected<std::string, std::string> settings_answer_ = R"({"state":"idle","changed":true})";
};

// replies counts every call to the responder, so a value above 1 exposes a command that answered
// twice even though only the first answer reaches reply.
struct CallResult {
    bool handled = false;
    std::optional<CommandReply> reply;  // none when the command was not handled
    int replies = 0;
};

class CommandsEnv : public CoreEnv {
  public:
    // The meetings and state members are built before this body runs, so both can be registered
    // here; without this the commands answer with the state-not-managed errors.
    explicit CommandsEnv(CoreEnvOptions options = {}) : CoreEnv(std::move(options)) {
        state->manage_core(core);
        state->manage_meetings(meetings);
    }

    // Calls the command as the bridge does and waits for its answer (a real-time hang guard).
    CallResult call(const std::string& command, json args = json::object(),
                    std::string window = "settings") {
        return call_on(*state, command, std::move(args), std::move(window));
    }

    // Static so a test can dispatch on a bare CommandState with nothing registered. The responder
    // counts every reply but fulfils the promise only on the first, since a second set_value on a
    // std::promise throws.
    static CallResult call_on(CommandState& st, const std::string& command, json args,
                              std::string window = "settings") {
        auto promise = std::make_shared<std::promise<CommandReply>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        Invocation inv{command, std::move(args), std::move(window),
                       [promise, count](CommandReply r) {
                           if (count->fetch_add(1) == 0) promise->set_value(std::move(r));
                       }};
        auto future = promise->get_future();
        CallResult out;
        out.handled = invoke_handler(st, inv);
        // An unhandled name is never waited on; replies is read at once and is expected to be 0.
        if (!out.handled) {
            out.replies = count->load();
            return out;
        }
        // A real-time guard: a command that never answers fails the test after 30 seconds rather
        // than hanging the run.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << command << " was never answered";
            return out;
        }
        out.reply = future.get();
        out.replies = count->load();
        return out;
    }

    // An error reply, or none at all, becomes the JSON string "<error>", so comparisons against
    // expected objects fail readably instead of the parse throwing.
    json reply_json(const CallResult& r) const {
        if (!r.reply || !*r.reply) return json("<error>");
        return json::parse(**r.reply);
    }
    // True once any write has created prefs.json in the env's directory; it cannot tell one write
    // from several.
    bool prefs_written() const { return std::filesystem::exists(dir.path() / "prefs.json"); }

    std::shared_ptr<FakeMeetings> meetings = std::make_shared<FakeMeetings>();
    std::shared_ptr<CommandState> state = std::make_shared<CommandState>(nullptr);
};

}  // namespace brisko::test
