// The dispatcher: names, arguments, one reply per call, and what each inline command does.
#include <future>
#include <latch>

#include "commands_env.h"
#include "config/prefs.h"
#include "requests/state.h"
#include "testing/log_capture.h"
#include "testing/small_disk.h"

namespace brisko::test {
namespace {

// Substring expected in the error of every command whose handler needs the core before any state
// is registered.
const char* kMissingCore = "state not managed for field `core`";
// The meeting commands name their state parameter `m`; meeting_open is the exception and reports
// the core instead.
const char* kMissingMeetings = "state not managed for field `m`";

// Before set-up registers the state, every one of the 26 names is handled and answered once with
// the state error naming its parameter; a name in any other spelling is left to the bridge.
TEST(Dispatcher, EveryNameIsHandledOnceAndOtherSpellingsAreNot) {
    // empty has a runtime but nothing managed, so each handler reaches its state lookup and
    // reports the missing field.
    Runtime runtime(1, 1);
    CommandState empty(&runtime);
    // Before set-up the shell's state has no runtime either; the task commands answer at once.
    CommandState starting(nullptr);
    // Both states must give the same answer: handled, exactly one reply, and that reply an error.
    for (auto* st : {&empty, &starting}) {
        for (const PageCommand& command : page_commands()) {
            const std::string_view name = command.name;
            auto r = CommandsEnv::call_on(*st, std::string(name), json::object());
            ASSERT_TRUE(r.handled) << name;
            ASSERT_TRUE(r.reply.has_value()) << name;
            // The reply exists but holds an error rather than a value.
            ASSERT_FALSE(r.reply->has_value()) << name;
            const bool meeting =
                std::string_view(name).starts_with("meeting_") && name != "meeting_open";
            EXPECT_NE(r.reply->error().find(meeting ? kMissingMeetings : kMissingCore),
                      std::string::npos)
                << name << ": " << r.reply->error();
            // The error also names the command itself, not only the missing state field.
            EXPECT_NE(r.reply->error().find(std::string(name)), std::string::npos) << name;
            EXPECT_EQ(r.replies, 1) << name;
        }
    }
    // Case changes, a hyphen, a trailing space, the empty name, a dropped underscore and a
    // bridge-style name with ':' are all unhandled and never answered.
    for (std::string other : {"App_state", "APP_STATE", "app-state", "app_state ", "", "appstate",
                              "desktop_signout", "plugin:event|listen"}) {
        auto r = CommandsEnv::call_on(empty, other, json::object());
        EXPECT_FALSE(r.handled) << other;
        EXPECT_EQ(r.replies, 0) << other;
    }
}

// error is matched as a substring, so each case pins only the part of the message that names the
// command, key or expected type.
struct BadArgs {
    std::string command;
    json args;
    std::string error;
};

// A wrong or missing argument is refused with the error naming command and key, before any
// effect: no file, no event, no window, nothing sent to the meetings.
TEST(Dispatcher, WrongArgumentsAreRefusedWithNoEffect) {
    // Covers wrong types, an explicit null where a value is required, missing keys, and arguments
    // that are not an object at all.
    const std::vector<BadArgs> cases = {
        {"set_allow_shell",
         {{"on", "true"}},
         "invalid args `on` for command `set_allow_shell`: expected a boolean"},
        {"set_allow_shell", json::object(), "command set_allow_shell missing required key on"},
        {"set_autostart", {{"on", 1}}, "invalid args `on` for command `set_autostart`"},
        {"remove_folder",
         {{"path", json::array({"/tmp"})}},
         "invalid args `path` for command `remove_folder`: expected a string"},
        {"remove_folder", {{"path", nullptr}}, "invalid args `path` for command `remove_folder`"},
        {"revoke_grant", json::object(), "command revoke_grant missing required key id"},
        {"prompt_answer", {{"id", "r1"}}, "command prompt_answer missing required key answer"},
        {"prompt_answer", {{"id", 7}, {"answer", "deny"}}, "invalid args `id`"},
        {"prompt_details", {{"id", false}}, "invalid args `id`"},
        {"open_agent_home", {{"path", 3}}, "invalid args `path` for command `open_agent_home`"},
        {"meeting_open", {{"id", json::object()}}, "invalid args `id` for command `meeting_open`"},
        {"meeting_offer_answer", {{"accept", "yes"}}, "invalid args `accept`"},
        {"meeting_explainer_answer", json::object(), "missing required key go"},
        {"meeting_set_auto_offer", json::object(), "missing required key on"},
        {"meeting_set_auto_offer", {{"on", nullptr}}, "invalid args `on`"},
        {"meeting_set_language", {{"language", 5}}, "invalid args `language`"},
        {"app_state", json::array(), "invalid args for command `app_state`: expected an object"},
        {"add_folder", "x", "invalid args for command `add_folder`: expected an object"},
    };
    for (const auto& c : cases) {
        // A fresh env per case, so an effect leaking from one case cannot hide or fake one in the
        // next.
        CommandsEnv env;
        // Seeded folders make a remove_folder that slipped past its argument check visible as a
        // changed list.
        env.core->prefs.lock()->folders = {"/tmp"};
        auto r = env.call(c.command, c.args);
        ASSERT_TRUE(r.handled) << c.command;
        ASSERT_TRUE(r.reply && !r.reply->has_value()) << c.command << " " << c.args.dump();
        EXPECT_NE(r.reply->error().find(c.error), std::string::npos)
            << c.command << ": " << r.reply->error();
        EXPECT_EQ(r.replies, 1);
        // Every effect is checked as absent: no shell call or event, no meetings call, no prefs
        // file, folders unchanged.
        EXPECT_TRUE(env.shell.calls().empty()) << c.command;
        EXPECT_TRUE(env.meetings->calls().empty()) << c.command;
        EXPECT_FALSE(env.prefs_written()) << c.command;
        EXPECT_EQ(env.core->prefs.lock()->folders, std::vector<std::string>{"/tmp"});
    }
}

// The first reply is forwarded, later ones dropped; a responder destroyed without replying sends
// an error itself, so got holds "1" and that error.
TEST(Dispatcher, ReplyIsGivenOnceAndAnAbandonedOneBecomesAnError) {
    std::vector<CommandReply> got;
    {
        Responder reply([&](CommandReply r) { got.push_back(std::move(r)); });
        reply("1");
        reply("2");
        // An error after a value is dropped like any other second reply.
        reply(std::unexpected(std::string("3")));
    }
    {
        // Destroyed without a call, which produces the abandonment error.
        Responder abandoned([&](CommandReply r) { got.push_back(std::move(r)); });
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], CommandReply("1"));
    EXPECT_EQ(got[1],
              CommandReply(std::unexpected(std::string("the command ended without an answer"))));
}

// remove_folder by exact text: duplicates go, a trailing "/" matches nothing; prefs.json, folders
// and state-changed happen either way.
TEST(Dispatcher, RemoveFolderMatchesTextExactly) {
    struct Case {
        std::string path;
        std::vector<std::string> left;
    };
    // "/data/a" removes both duplicate entries, leaving only "/data/b"; "/data/a/" and the absent
    // "/data/c" leave all three entries, yet the write, message and event still happen.
    const std::vector<Case> cases = {
        {"/data/a", {"/data/b"}},
        {"/data/a/", {"/data/a", "/data/b", "/data/a"}},
        {"/data/c", {"/data/a", "/data/b", "/data/a"}},
    };
    for (const auto& c : cases) {
        CommandsEnv env;
        std::vector<std::string> sent;
        // Records what would go to the service; returning true reports the send as delivered.
        env.core->bridge_tx.set(BridgeSender([&](std::string m) {
            sent.push_back(std::move(m));
            return true;
        }));
        env.core->prefs.lock()->folders = {"/data/a", "/data/b", "/data/a"};
        auto r = env.call("remove_folder", {{"path", c.path}});
        auto state = env.reply_json(r);
        EXPECT_EQ(env.core->prefs.lock()->folders, c.left) << c.path;
        ASSERT_EQ(state["folders"].size(), c.left.size());
        // The file on disk must match the in-memory list after each case, including the no-match
        // ones.
        EXPECT_EQ(load_prefs(env.dir.path()).folders, c.left);
        ASSERT_EQ(sent.size(), 1u);
        // The one message carries the remaining folders as granted_folders, even when nothing was
        // removed.
        EXPECT_EQ(json::parse(sent[0])["granted_folders"], json(c.left));
        EXPECT_EQ(env.shell.events("state-changed").size(), 1u);
    }
}

// A change asked for on the settings page whose write was still waiting when the runtime stopped
// (a slow disk) lets the core go with the rest of the run: what was to follow the write doesn't
// keep the core, and the page still hears once that no answer came.
TEST(Dispatcher, AChangeWhoseWriteNeverRanLetsTheCoreGo) {
    const Grant ada{"agent-ada", "Ada", "s", "/data/a", GrantKind::read, 1};
    // Each of these three commands changes prefs and therefore queues a prefs write.
    const std::vector<std::pair<std::string, json>> calls = {
        {"remove_folder", {{"path", "/data/a"}}},
        {"revoke_grant", {{"id", grant_id("always", "agent-ada", "", "/data/a", GrantKind::read)}}},
        {"set_allow_shell", {{"on", true}}},
    };
    for (const auto& [command, args] : calls) {
        // A weak_ptr observes the core's lifetime without keeping it alive after the env goes out
        // of scope.
        std::weak_ptr<Core> core;
        std::vector<CommandReply> replies;
        {
            CommandsEnv env(CoreEnvOptions{.blocking = 1});
            core = env.core;
            env.core->prefs.lock()->folders = {"/data/a"};
            env.core->prefs.lock()->grants = {ada};
            // Keeps the env's blocking pool busy, so the write queued by the command is still
            // waiting when the env and its runtime stop.
            BusyBlockingPool pool(*env.runtime);
            Invocation inv{command, args, "settings",
                           [&replies](CommandReply r) { replies.push_back(std::move(r)); }};
            // The handler returns before the write has run; what follows the write is left
            // pending.
            ASSERT_TRUE(invoke_handler(*env.state, inv)) << command;
        }
        // If the pending continuation held the core, it would outlive the env; the weak_ptr must
        // be expired.
        EXPECT_TRUE(core.expired()) << command << ": the core outlived its run";
        ASSERT_EQ(replies.size(), 1u) << command;
        // The single reply is an error: the page hears once that no answer came.
        EXPECT_FALSE(replies[0].has_value()) << command;
    }
}

// revoke_grant: stored grants by their "always" id, written once; task grants by their "task" id,
// never written; an unknown id writes nothing and still publishes.
TEST(Dispatcher, RevokeGrantRemovesEveryMatchAndWritesOnlyForStoredOnes) {
    const Grant ada{"agent-ada", "Ada", "s", "/data/a", GrantKind::read, 1};
    // Same agent, path and kind as ada with other labels, so the "always" id matches both; bob
    // differs only in kind and is kept.
    const Grant ada_again{"agent-ada", "Ada 2", "s2", "/data/a", GrantKind::read, 2};
    const Grant bob{"agent-bob", "Bob", "s", "/data/a", GrantKind::write, 1};
    // Its last field is the test clock's start in seconds plus 600.
    const TaskGrant task{"agent-ada",
                         "Ada",
                         "s",
                         "conv-1",
                         "/data/a",
                         GrantKind::shell,
                         TestClock::kStartMs / 1000 + 600};
    struct Case {
        std::string id;
        std::size_t stored_left;
        std::size_t task_left;
        bool written;
    };
    // First case: both ada entries go, leaving bob, with one write. Second: the task grant goes,
    // stored grants stay, nothing written. Third: an unknown id removes nothing and writes
    // nothing.
    const std::vector<Case> cases = {
        {grant_id("always", "agent-ada", "", "/data/a", GrantKind::read), 1, 1, true},
        {grant_id("task", "agent-ada", "conv-1", "/data/a", GrantKind::shell), 3, 0, false},
        {"always|nobody||/x|read", 3, 1, false},
    };
    for (const auto& c : cases) {
        CommandsEnv env;
        env.core->prefs.lock()->grants = {ada, bob, ada_again};
        env.core->task_grants.set({task});
        std::vector<std::string> sent;
        env.core->bridge_tx.set(BridgeSender([&](std::string m) {
            sent.push_back(std::move(m));
            return true;
        }));
        auto r = env.call("revoke_grant", {{"id", c.id}});
        ASSERT_TRUE(r.reply && r.reply->has_value()) << c.id;
        EXPECT_EQ(env.core->prefs.lock()->grants.size(), c.stored_left) << c.id;
        EXPECT_EQ(env.core->task_grants.lock()->size(), c.task_left) << c.id;
        EXPECT_EQ(env.prefs_written(), c.written) << c.id;
        // The state is published once in every case, including the unknown id.
        EXPECT_EQ(env.shell.events("state-changed").size(), 1u);
        EXPECT_TRUE(sent.empty()) << "revoking tells the service nothing";
    }
}

// set_allow_shell: the same value is written, sent and published again.
TEST(Dispatcher, SetAllowShellAlwaysWritesSendsAndPublishes) {
    // prefs already hold the value being set, so the test proves an unchanged value is not
    // skipped.
    for (bool on : {true, false}) {
        CommandsEnv env;
        env.core->prefs.lock()->allow_shell = on;
        std::vector<std::string> sent;
        env.core->bridge_tx.set(BridgeSender([&](std::string m) {
            sent.push_back(std::move(m));
            return true;
        }));
        auto state = env.reply_json(env.call("set_allow_shell", {{"on", on}}));
        EXPECT_EQ(state["allow_shell"], on);
        EXPECT_EQ(load_prefs(env.dir.path()).allow_shell, on);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(json::parse(sent[0])["allow_shell"], on);
        EXPECT_EQ(env.shell.events("state-changed").size(), 1u);
    }
}

// A full disk: the change holds for this run, the settings page's error line says it lasts only
// until Brisko restarts, and the log says why. Once the disk has room, the next change saves
// everything and the line goes.
TEST(Dispatcher, AChangeTheDiskCannotKeepHoldsForThisRunAndSaysSo) {
    SmallDisk disk;
    // Tests that need a size-limited filesystem are skipped where one cannot be prepared.
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    LogCapture log;
    CommandsEnv env;
    // Points the core's data at the small disk so the next save runs out of space.
    env.core->data_dir = disk.path() / "data";
    env.core->prefs.lock()->allow_shell = true;
    // A baseline saved before the disk fills, so the file holds allow_shell true.
    ASSERT_TRUE(save_prefs(env.core->prefs.get(), env.core->data_dir));
    disk.fill();

    auto state = env.reply_json(env.call("set_allow_shell", {{"on", false}}));
    EXPECT_EQ(state["allow_shell"], false);
    EXPECT_FALSE(env.core->prefs.lock()->allow_shell);  // in force for this run
    EXPECT_TRUE(load_prefs(env.core->data_dir).allow_shell) << "the file kept the old value";
    // The failure reaches the settings page through the sign_in_error field of the state.
    ASSERT_TRUE(state["sign_in_error"].is_string()) << state.dump();
    const std::string shown = state["sign_in_error"];
    EXPECT_TRUE(shown.starts_with(
        "Brisko couldn't save this change, so it holds only until Brisko restarts: "))
        << shown;
    EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
    // Exactly one warning in the log, with the error text quoted after error=.
    const auto warned = log.lines_with("couldn't save the settings");
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_NE(warned[0].find(" WARN brisko_desktop_lib::config: couldn't save the settings; the "
                             "change holds only until Brisko restarts error=\""),
              std::string::npos)
        << warned[0];
    // No half-written file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(env.core->data_dir)) {
        // Only prefs.json may remain: a failed save leaves no partial or temporary file beside it.
        EXPECT_EQ(entry.path().filename(), "prefs.json");
    }

    disk.release();
    // Removing a folder that is not there still saves the whole prefs, which persists the earlier
    // allow_shell false and clears the error line.
    state = env.reply_json(env.call("remove_folder", {{"path", "/nowhere"}}));
    EXPECT_TRUE(state["sign_in_error"].is_null()) << state.dump();
    EXPECT_FALSE(load_prefs(env.core->data_dir).allow_shell);
}

// A settings change on the windows' thread while the disk stalls: the command returns with the
// change in force before prefs.json is written; the service's folders, the state and the page's
// answer follow once the write has ended, in that order as before.
TEST(Dispatcher, ASettingsChangeReturnsWithoutWaitingForTheDisk) {
    CommandsEnv env;
    // writing signals that the writer has started; gate holds it until the test releases it.
    std::latch writing{1};
    std::latch gate{1};
    // Replaces the writer so the save blocks on the gate; if the write ran on the calling thread,
    // invoke_handler below would never return.
    env.core->prefs_writer = [&](const Prefs& prefs, const std::filesystem::path& data_dir) {
        writing.count_down();
        gate.wait();
        return save_prefs(prefs, data_dir);
    };
    std::vector<std::string> sent;
    env.core->bridge_tx.set(BridgeSender([&](std::string m) {
        sent.push_back(std::move(m));
        return true;
    }));
    auto answered = std::make_shared<std::promise<CommandReply>>();
    auto answer = answered->get_future();
    Invocation inv{"set_allow_shell", json{{"on", true}}, "settings",
                   [answered](CommandReply r) { answered->set_value(std::move(r)); }};
    ASSERT_TRUE(invoke_handler(*env.state, inv));

    // Returned while the write is held: the change is in force, nothing has followed yet.
    EXPECT_TRUE(env.core->prefs.lock()->allow_shell);
    // Waits until the write has started, so the checks below observe the state during the write,
    // not before it was queued.
    writing.wait();
    // A zero timeout checks without waiting: no answer may exist yet.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(env.shell.events("state-changed").empty());
    EXPECT_FALSE(env.prefs_written());

    // Releasing the gate lets the write finish, after which the message, the event and the answer
    // follow.
    gate.count_down();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const CommandReply reply = answer.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::parse(*reply)["allow_shell"], true);
    EXPECT_TRUE(load_prefs(env.dir.path()).allow_shell);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0])["allow_shell"], true);
    EXPECT_EQ(env.shell.events("state-changed").size(), 1u);
}

// set_autostart keeps what the system then reports.
TEST(Dispatcher, SetAutostartStoresWhatTheSystemReports) {
    CommandsEnv env;
    auto state = env.reply_json(env.call("set_autostart", {{"on", true}}));
    EXPECT_EQ(state["autostart"], true);
    EXPECT_TRUE(env.core->autostart.get());
    // The shell receives the request with the payload "true".
    ASSERT_EQ(env.shell.calls("set_autostart").size(), 1u);
    EXPECT_EQ(env.shell.calls("set_autostart")[0].payload, "true");
    EXPECT_EQ(env.shell.events("state-changed").size(), 1u);
}

// Prompt details by exact id; answers by exact word, an unknown one leaves the prompt pending.
TEST(Dispatcher, PromptDetailsAndAnswers) {
    CommandsEnv env;
    // tx goes into the pending prompt; rx later yields the answer the command delivers through it.
    auto [tx, rx] = make_oneshot<PromptAnswer>(env.runtime->executor());
    PromptDetails details;
    details.request_id = "r1";
    details.agent_name = "Ada";
    details.tool = "laptop.files.read";
    // Registers a prompt under "r1" directly in the requests state, as an agent request would.
    requests_state(*env.core).pending_prompts.lock()->emplace(
        "r1", PendingPrompt{details, std::move(tx)});

    // An unknown id answers null, not an error.
    EXPECT_EQ(env.reply_json(env.call("prompt_details", {{"id", "r2"}})), json(nullptr));
    auto shown = env.reply_json(env.call("prompt_details", {{"id", "r1"}}));
    EXPECT_EQ(shown["request_id"], "r1");
    EXPECT_EQ(shown["agent_name"], "Ada");
    // ordered_json keeps the key order of the reply text, so begin() is the first key written.
    auto ordered =
        nlohmann::ordered_json::parse(**env.call("prompt_details", {{"id", "r1"}}).reply);
    EXPECT_EQ(ordered.begin().key(), "request_id") << "keys keep the page's order";

    // Case variants, a hyphen, a trailing space, the empty word and "cancelled" are all refused,
    // and the prompt stays pending.
    for (std::string word : {"Deny", "DENY", "allow-once", "allow_once ", "", "cancelled"}) {
        auto r = env.call("prompt_answer", {{"id", "r1"}, {"answer", word}});
        ASSERT_TRUE(r.reply && !r.reply->has_value()) << word;
        EXPECT_EQ(r.reply->error(), "unknown answer");
        EXPECT_TRUE(requests_state(*env.core).pending_prompts.lock()->contains("r1")) << word;
    }
    // A valid word for an unknown id answers null and leaves r1 pending.
    EXPECT_EQ(env.reply_json(env.call("prompt_answer", {{"id", "r9"}, {"answer", "deny"}})),
              json(nullptr));
    EXPECT_TRUE(requests_state(*env.core).pending_prompts.lock()->contains("r1"));
    // An exact word answers null, removes the prompt and sends the answer through its oneshot.
    EXPECT_EQ(env.reply_json(env.call("prompt_answer", {{"id", "r1"}, {"answer", "allow_task"}})),
              json(nullptr));
    EXPECT_FALSE(requests_state(*env.core).pending_prompts.lock()->contains("r1"));
    // Runs the receive on the env's runtime and gets the answer sent by prompt_answer.
    EXPECT_EQ(env.run(rx.receive()), std::optional<PromptAnswer>(PromptAnswer::allow_task));
}

// meeting_open and open_agent_home: routes go to Agent Home as they are.
TEST(Dispatcher, RoutesOfMeetingOpenAndOpenAgentHome) {
    struct Case {
        std::string command;
        json args;
        std::string route;
    };
    // A null or empty id gives bare "/meetings"; an id is appended after "/meetings/" unescaped,
    // query text included; a path is passed on exactly, even when empty.
    const std::vector<Case> cases = {
        {"meeting_open", json::object(), "/meetings"},
        {"meeting_open", {{"id", nullptr}}, "/meetings"},
        {"meeting_open", {{"id", ""}}, "/meetings"},
        {"meeting_open", {{"id", "m-1?x=1"}}, "/meetings/m-1?x=1"},
        {"open_agent_home", {{"path", "/help"}}, "/help"},
        {"open_agent_home", {{"path", ""}}, ""},
    };
    for (const auto& c : cases) {
        CommandsEnv env;
        EXPECT_EQ(env.reply_json(env.call(c.command, c.args)), json(nullptr));
        auto calls = env.shell.calls("show_agent_home");
        ASSERT_EQ(calls.size(), 1u) << c.args.dump();
        EXPECT_EQ(calls[0].payload, c.route) << c.args.dump();
    }
    // No path: Agent Home comes forward where it is (the recording shell writes no route as "").
    CommandsEnv env;
    // A null path still brings Agent Home forward, recorded with an empty payload.
    env.call("open_agent_home", {{"path", nullptr}});
    env.call("open_settings");
    EXPECT_EQ(env.shell.calls("show_agent_home").size(), 1u);
    EXPECT_EQ(env.shell.calls("show_settings").size(), 1u);
}

// The meeting commands: the controller's calls in order, the reply, and whether the offer window
// closes.
TEST(Dispatcher, MeetingStepsCallTheControllerInOrder) {
    struct Case {
        std::string command;
        json args;
        bool offer;
        std::vector<std::string> calls;
        json reply;
        bool offer_window_closed;
    };
    // Matches the fake's default snapshot, which the commands reply with where they take one.
    const json idle = json::parse(R"({"state":"idle"})");
    // Accepting an offer starts notes with its app key; declining dismisses it and emits a change;
    // accepting with no offer only emits; every offer answer closes the offer window.
    const std::vector<Case> cases = {
        {"meeting_state", json::object(), false, {"snapshot"}, idle, false},
        {"meeting_start",
         json::object(),
         false,
         {"start_taking_notes:none", "snapshot"},
         idle,
         false},
        {"meeting_stop", json::object(), false, {"stop_taking_notes"}, nullptr, false},
        {"meeting_dismiss_note",
         json::object(),
         false,
         {"clear_interrupted_note", "emit_meeting_changed", "snapshot"},
         idle,
         false},
        {"meeting_offer_answer",
         {{"accept", true}},
         true,
         {"take_offer:keep", "start_taking_notes:us.zoom.xos"},
         nullptr,
         true},
        {"meeting_offer_answer",
         {{"accept", false}},
         true,
         {"take_offer:dismiss", "emit_meeting_changed"},
         nullptr,
         true},
        {"meeting_offer_answer",
         {{"accept", true}},
         false,
         {"take_offer:keep", "emit_meeting_changed"},
         nullptr,
         true},
        {"meeting_explainer_answer",
         {{"go", false}},
         false,
         {"on_explainer_answer:false"},
         nullptr,
         false},
    };
    for (const auto& c : cases) {
        CommandsEnv env;
        // The first field is the app key the fake logs and records.
        if (c.offer) env.meetings->set_offer({"us.zoom.xos", "zoom", "Zoom"});
        EXPECT_EQ(env.reply_json(env.call(c.command, c.args)), c.reply) << c.command;
        EXPECT_EQ(env.meetings->calls(), c.calls) << c.command << " " << c.args.dump();
        EXPECT_EQ(env.shell.calls("destroy_window").size(), c.offer_window_closed ? 1u : 0u);
    }
    CommandsEnv env;
    env.meetings->set_offer({"us.zoom.xos", "zoom", "Zoom"});
    env.call("meeting_offer_answer", {{"accept", false}});
    // Declining records the offer's app key as dismissed.
    EXPECT_EQ(env.meetings->dismissed(), std::vector<std::string>{"us.zoom.xos"});
}

// notice_details: only the agent notice held in Core, in the page's key order.
TEST(Dispatcher, NoticeDetailsRepliesTheAgentNotice) {
    CommandsEnv env;
    // With no notice held, the reply is JSON null.
    EXPECT_EQ(*env.call("notice_details").reply, CommandReply("null"));
    env.core->current_notice.set(NoticeDetails{"Ada \"A\"", "seed", "Reading\nnotes.txt"});
    // Quotes and newlines in the notice come out escaped, and own defaults to false.
    EXPECT_EQ(
        *env.call("notice_details").reply,
        CommandReply(
            R"({"agent_name":"Ada \"A\"","avatar_seed":"seed","text":"Reading\nnotes.txt","own":false})"));
    // A default-constructed notice still writes every key, with empty strings and own false.
    EXPECT_EQ(notice_details_json({}),
              R"({"agent_name":"","avatar_seed":"","text":"","own":false})");
    EXPECT_EQ(notice_details_json({"Brisko", "brisko", "Notes", true}),
              R"({"agent_name":"Brisko","avatar_seed":"brisko","text":"Notes","own":true})");
}

TEST(Dispatcher, AppStateRepliesAFreshSnapshot) {
    CommandsEnv env;
    env.core->prefs.lock()->folders = {"/data/a"};
    // Reading the state causes no shell calls or events; the snapshot reflects the folders just
    // set.
    auto state = env.reply_json(env.call("app_state"));
    EXPECT_EQ(state["status"], "signed_out");
    EXPECT_EQ(state["folders"][0]["path"], "/data/a");
    EXPECT_TRUE(env.shell.calls().empty());
}

TEST(Dispatcher, OptionalStringValue) {
    // No value becomes JSON null, while an empty string stays an empty string rather than becoming
    // null.
    EXPECT_EQ(optional_string_value(std::nullopt), json(nullptr));
    EXPECT_EQ(optional_string_value(std::string("")), json(""));
    EXPECT_EQ(optional_string_value(std::string("de")), json("de"));
}

}  // namespace
}  // namespace brisko::test
