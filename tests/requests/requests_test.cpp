// Agent requests end to end: the fake service sends `request`s over a live device session, the
// real file and shell tools run on a temporary folder, and the test answers the prompts.
#include <set>

#include "core/app_state.h"
#include "request_env.h"
#include "requests/state.h"
#include "testing/log_capture.h"
#include "tools/tools.h"

namespace brisko::test {
namespace {

// Runs the real read tool straight on the path, with the canonical project folder as the only
// root, so a request's result can be compared with what the tool itself gives. A failed read is
// flagged here and yields a null json, so the caller's comparison fails instead of touching an
// empty optional.
json data_of_read(RequestEnv& env, const std::string& path) {
    auto out = tools::run_file_tool("laptop.files.read", json{{"path", path}},
                                    {std::filesystem::path(env.project_real())});
    EXPECT_TRUE(out.has_value());
    return out ? json{{"text", out->text}, {"data", out->data}} : json();
}

// Flattens the shell's recorded calls of one op into "label|payload" strings, so a whole sequence
// compares in one check. For example, closing window prompt-r1 with no payload reads "prompt-r1|".
std::vector<std::string> ops(const RecordingShell& shell, const std::string& op) {
    std::vector<std::string> out;
    for (const auto& c : shell.calls(op)) out.push_back(c.label + "|" + c.payload);
    return out;
}

// Two agents hold read grants so the check can tell that a "never" answer removes only the asking
// agent's grant and leaves Bob's alone.
TEST(Requests, NeverIsRefusedAtOnceAndDropsAlwaysGrants) {
    RequestEnv env;
    env.core->prefs.lock()->grants = {
        Grant{"agent-ada", "Ada", "seed-ada", env.project_real(), GrantKind::read, 1},
        Grant{"agent-bob", "Bob", "seed-bob", env.project_real(), GrantKind::read, 1}};
    ASSERT_TRUE(env.connect());
    ASSERT_TRUE(env.send(
        request("r1", "laptop.files.list", json::object(), "Looking in Projects", "never")));
    ASSERT_TRUE(env.wait("r1", "result"));
    // The reply is the exact serialized text, keys in the order shown, and it is the only message
    // sent for r1: no asking and no running.
    EXPECT_EQ(
        env.texts_of("r1"),
        std::vector<std::string>{
            R"({"error":"Ada's laptop access is set to Never.","ok":false,"request_id":"r1","type":"result"})"});
    // No prompt label, no activity entry and no notice: a "never" request stops before any of the
    // three.
    EXPECT_TRUE(env.person.labels().empty());
    EXPECT_TRUE(env.core->activity.lock()->empty());
    EXPECT_TRUE(env.shell.calls("show_notice").empty());
    // Only Ada's grant went, from memory and from prefs.json.
    ASSERT_EQ(env.saved_grants().size(), 1u);
    EXPECT_EQ(env.saved_grants()[0].agent_id, "agent-bob");
    EXPECT_EQ(env.core->prefs.lock()->grants.size(), 1u);
}

TEST(Requests, AllowOnceAsksThenRunsTheToolAndReports) {
    RequestEnv env;
    TempDir::write(env.project() / "notes.txt", "first line\nsecond line\n");
    ASSERT_TRUE(env.connect());
    // A hyphenated id shows how the window label is built. The hyphens are dropped for the label,
    // so "5f0c3a2e-11aa-…" becomes "prompt-5f0c3a2e11aa…", while the page query keeps the id as
    // sent.
    const std::string id = "5f0c3a2e-11aa-4b7c-9d2e-0a1b2c3d4e5f";
    ASSERT_TRUE(env.send(
        request(id, "laptop.files.read", {{"path", "~/Projects/notes.txt"}}, "Reading notes.txt")));
    // Waiting for "asking" first means the prompt exists before the person double looks for it,
    // and the type check below sees the state before any answer.
    ASSERT_TRUE(env.wait(id, "asking"));

    auto prompt = env.person.next();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->spec.label, "prompt-5f0c3a2e11aa4b7c9d2e0a1b2c3d4e5f");
    EXPECT_EQ(prompt->spec.page, "prompt.html?id=" + id);
    EXPECT_EQ(prompt->spec.title, "Brisko wants to use your laptop");
    // The window size, stacking and focus flags are checked one by one, since the prompt must open
    // on top without taking focus.
    EXPECT_EQ(prompt->spec.width, 460);
    EXPECT_EQ(prompt->spec.height, 380);
    EXPECT_TRUE(prompt->spec.always_on_top);
    EXPECT_FALSE(prompt->spec.resizable);
    EXPECT_FALSE(prompt->spec.focus);
    EXPECT_TRUE(prompt->spec.all_workspaces);
    // What the page reads, in the writer's key order.
    EXPECT_EQ(
        prompt_details_json(*env.core, id),
        R"({"request_id":")" + id +
            R"(","agent_id":"agent-ada","agent_name":"Ada","avatar_seed":"seed-ada",)"
            R"("tool":"laptop.files.read","action":"read notes.txt in ~/Projects",)"
            R"("action_turns":["read ","notes.txt"],)"
            R"("detail":"~/Projects/notes.txt","warning":null,"folder":"~/Projects",)"
            R"("kind":"read","can_task":true,"always_label":"Always allow Ada to read in ~/Projects"})");
    // Before the answer only "asking" has gone out; the tool has not started.
    EXPECT_TRUE(env.types_of(id) == std::vector<std::string>{"asking"});

    resolve_prompt(*env.core, id, PromptAnswer::allow_once);
    auto result = env.wait(id, "result");
    ASSERT_TRUE(result);
    // The expected text and data come from running the tool directly, so this check follows the
    // tool's output format instead of hard-coding it.
    const json expected_tool = data_of_read(env, "~/Projects/notes.txt");
    EXPECT_EQ(*result, (json{{"type", "result"},
                             {"request_id", id},
                             {"ok", true},
                             {"decision", "allowed_once"},
                             {"text", expected_tool["text"]},
                             {"data", expected_tool["data"]}}));
    // An answered prompt yields three messages in this order: asking, then running once allowed,
    // then the result.
    EXPECT_EQ(env.types_of(id), (std::vector<std::string>{"asking", "running", "result"}));
    // Once the prompt is answered its details are gone, and the page would read the JSON literal
    // null.
    EXPECT_EQ(prompt_details_json(*env.core, id), "null");
    // The prompt's own window is closed exactly once, with no payload.
    EXPECT_EQ(ops(env.shell, "close_window"), std::vector<std::string>{prompt->spec.label + "|"});
    EXPECT_EQ(ops(env.shell, "show_notice"),
              std::vector<std::string>{"notice|Ada is reading notes.txt"});

    // The activity entry is written after the result is sent, so it is polled for rather than read
    // at once.
    ASSERT_TRUE(eventually([&] { return env.core->activity.lock()->size() == 1; }));
    const ActivityEntry entry = env.core->activity.lock()->front();
    EXPECT_EQ(entry.agent_name, "Ada");
    EXPECT_EQ(entry.avatar_seed, "seed-ada");
    EXPECT_EQ(entry.text, "Read notes.txt");
    EXPECT_EQ(entry.outcome, "allowed_once");
    // The entry's time is the test clock in nanoseconds: a clock at 1000 ms gives 1,000,000,000.
    EXPECT_EQ(entry.at_unix_nanos, env.clock->now_ms() * 1'000'000);
    // The busy count is back to zero and one notice hide is scheduled once the only running
    // request is done.
    EXPECT_EQ(env.core->busy.load(), 0u);
    EXPECT_EQ(env.shell.calls("schedule_notice_hide").size(), 1u);
    // Allow once leaves no grant behind, neither a task grant in memory nor a saved one.
    EXPECT_TRUE(env.core->task_grants.lock()->empty());
    EXPECT_TRUE(env.saved_grants().empty());
}

TEST(Requests, AllowForThisTaskCoversTheConversationFor1800Seconds) {
    RequestEnv env;
    TempDir::write(env.project() / "a.txt", "a");
    ASSERT_TRUE(env.connect());
    const json read_a = {{"path", "~/Projects/a.txt"}};
    ASSERT_TRUE(env.send(request("r1", "laptop.files.read", read_a, "Reading a.txt")));
    auto p1 = env.person.next();
    ASSERT_TRUE(p1);
    // Allow for this task stores one grant, keyed by the request's conversation ("conv-1" for
    // requests sent without one, as the check below shows), for the canonical folder.
    resolve_prompt(*env.core, "r1", PromptAnswer::allow_task);
    auto r1 = env.wait("r1", "result");
    ASSERT_TRUE(r1);
    EXPECT_EQ((*r1)["decision"], "allowed_task");
    {
        auto grants = env.core->task_grants.lock();
        ASSERT_EQ(grants->size(), 1u);
        EXPECT_EQ(grants->front().task, "conv-1");
        EXPECT_EQ(grants->front().folder, env.project_real());
        // The grant expires 1800 seconds after the answer, by the test clock.
        EXPECT_EQ(grants->front().expires_at, env.clock->now_secs() + 1800);
    }

    // The same conversation and folder: no prompt, `running`, the task decision.
    ASSERT_TRUE(env.send(request("r2", "laptop.files.read", read_a, "Reading a.txt")));
    auto r2 = env.wait("r2", "result");
    ASSERT_TRUE(r2);
    EXPECT_EQ((*r2)["decision"], "allowed_task");
    // r2 needs no prompt: it goes straight to running and then its result.
    EXPECT_EQ(env.types_of("r2"), (std::vector<std::string>{"running", "result"}));

    // Another conversation, or another kind, is asked again.
    env.person.answer_all(PromptAnswer::deny);
    // r3 is the same read from "conv-2" and r4 is a write in the same folder; each differs from
    // the grant in one respect, and each is asked again.
    ASSERT_TRUE(
        env.send(request("r3", "laptop.files.read", read_a, "Reading a.txt", "ask", "conv-2")));
    ASSERT_TRUE(env.send(
        request("r4", "laptop.files.write", {{"path", "~/Projects/b.txt"}}, "Saving b.txt")));
    ASSERT_TRUE(env.wait("r3", "result"));
    ASSERT_TRUE(env.wait("r4", "result"));
    EXPECT_EQ(env.types_of("r3"), (std::vector<std::string>{"asking", "result"}));
    EXPECT_EQ(env.types_of("r4"), (std::vector<std::string>{"asking", "result"}));

    // 1800 s later the grant has run out and is dropped.
    env.clock->advance(1800s);
    ASSERT_TRUE(env.send(request("r5", "laptop.files.read", read_a, "Reading a.txt")));
    ASSERT_TRUE(env.wait("r5", "result"));
    EXPECT_EQ(env.types_of("r5"), (std::vector<std::string>{"asking", "result"}));
    EXPECT_TRUE(env.core->task_grants.lock()->empty());
    // r2 is the only request that never opened a window.
    EXPECT_EQ(env.person.labels(),
              (std::vector<std::string>{"prompt-r1", "prompt-r3", "prompt-r4", "prompt-r5"}));
}

// A file the agent is about to find missing, or to create, in a granted folder is asked about as
// one inside it: the prompt names the folder and offers the task and always, and the grant holds
// for the next request there.
TEST(Requests, AMissingFileInAGrantedFolderIsAskedAboutInsideIt) {
    RequestEnv env;
    ASSERT_TRUE(env.connect());
    const json missing = {{"path", "~/Projects/Finance/missing.txt"}};
    ASSERT_TRUE(env.send(request("r1", "laptop.files.read", missing, "Reading missing.txt")));
    ASSERT_TRUE(env.person.next());
    const json details = json::parse(prompt_details_json(*env.core, "r1"));
    // The file's own folder, Finance, does not exist, so the prompt names the granted root
    // ~/Projects and still offers both the task and always.
    EXPECT_EQ(details["folder"], "~/Projects");
    EXPECT_EQ(details["can_task"], true);
    EXPECT_EQ(details["always_label"], "Always allow Ada to read in ~/Projects");
    EXPECT_EQ(details["action"], "read missing.txt in ~/Projects");
    resolve_prompt(*env.core, "r1", PromptAnswer::allow_task);
    auto r1 = env.wait("r1", "result");
    ASSERT_TRUE(r1);
    // The tool's error comes back with ok false, yet the decision is still reported, since the
    // person did allow it.
    EXPECT_EQ(*r1, (json{{"type", "result"},
                         {"request_id", "r1"},
                         {"ok", false},
                         {"decision", "allowed_task"},
                         {"error", "“~/Projects/Finance/missing.txt” doesn't exist"}}));
    ASSERT_EQ(env.core->task_grants.lock()->size(), 1u);
    // The task grant covers the canonical project folder, not the missing subfolder.
    EXPECT_EQ(env.core->task_grants.lock()->front().folder, env.project_real());

    // The file made meanwhile is read under the same grant, without a prompt.
    TempDir::write(env.project() / "Finance" / "missing.txt", "found");
    // The same path, now existing, is read under the grant from r1 without a second prompt.
    ASSERT_TRUE(env.send(request("r2", "laptop.files.read", missing, "Reading missing.txt")));
    auto r2 = env.wait("r2", "result");
    ASSERT_TRUE(r2);
    EXPECT_EQ((*r2)["decision"], "allowed_task");
    EXPECT_EQ((*r2)["text"], "found");
    EXPECT_EQ(env.person.labels(), std::vector<std::string>{"prompt-r1"});
}

TEST(Requests, AllowAlwaysSavesTheGrantUntilAccessIsNoLongerAlways) {
    RequestEnv env;
    ASSERT_TRUE(env.connect());
    const json list = {{"path", "~/Projects"}};
    ASSERT_TRUE(env.send(request("r1", "laptop.files.list", list, "Looking in Projects")));
    ASSERT_TRUE(env.person.next());
    resolve_prompt(*env.core, "r1", PromptAnswer::allow_always);
    auto r1 = env.wait("r1", "result");
    ASSERT_TRUE(r1);
    EXPECT_EQ((*r1)["decision"], "allowed_always");
    // Answering always makes the device tell the service to set the agent's access to "always", in
    // this exact message.
    auto access = env.svc.wait_message(fake::type_is("set_agent_access"), 5s);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->dump(),
              R"({"agent_id":"agent-ada","laptop_access":"always","type":"set_agent_access"})");
    ASSERT_EQ(env.saved_grants().size(), 1u);
    const Grant saved = env.saved_grants()[0];
    EXPECT_EQ(saved.agent_id, "agent-ada");
    EXPECT_EQ(saved.agent_name, "Ada");
    EXPECT_EQ(saved.avatar_seed, "seed-ada");
    EXPECT_EQ(saved.folder, env.project_real());
    EXPECT_EQ(saved.kind, GrantKind::read);
    // The saved grant carries the agent's name and seed, the canonical folder, the read kind and
    // the answer time in seconds.
    EXPECT_EQ(saved.granted_at, env.clock->now_secs());

    // The service now reports "always": the grant lets the request through without a word.
    ASSERT_TRUE(
        env.send(request("r2", "laptop.files.list", list, "Looking in Projects", "always")));
    auto r2 = env.wait("r2", "result");
    ASSERT_TRUE(r2);
    // With access "always" and a matching saved grant, the decision is "always" and only the
    // result is sent: no asking and no running.
    EXPECT_EQ((*r2)["decision"], "always");
    EXPECT_EQ(env.types_of("r2"), std::vector<std::string>{"result"});
    // A second always answer for the same grant replaces it.
    ASSERT_TRUE(env.send(request("r3", "laptop.files.list", list, "Looking in Projects")));
    ASSERT_TRUE(env.person.next());
    // A request whose access is not "always" removes the saved grant before its prompt opens, so
    // the list is empty while r3 waits.
    EXPECT_TRUE(env.saved_grants().empty());  // "ask" dropped it before the prompt
    // Moving the clock on 5 s lets the check below tell the new grant's time from the old one's.
    env.clock->advance(5s);
    resolve_prompt(*env.core, "r3", PromptAnswer::allow_always);
    ASSERT_TRUE(env.wait("r3", "result"));
    ASSERT_EQ(env.saved_grants().size(), 1u);
    EXPECT_EQ(env.saved_grants()[0].granted_at, env.clock->now_secs());

    // A grant for this folder is not one for writing.
    env.person.answer_all(PromptAnswer::deny);
    // A read grant does not cover writing, so even with access "always" the write is asked about.
    ASSERT_TRUE(env.send(request("r4", "laptop.files.write", {{"path", "~/Projects/x.txt"}},
                                 "Saving x.txt", "always")));
    ASSERT_TRUE(env.wait("r4", "result"));
    EXPECT_EQ(env.types_of("r4"), (std::vector<std::string>{"asking", "result"}));
}

// The three ways a prompt can end in a denial: the person answers deny, the person closes the
// window, or the window cannot be made at all.
struct DenyCase {
    const char* name;
    enum { answer, close_window, window_fails } how;
};

class DeniedPrompt : public testing::TestWithParam<DenyCase> {};

TEST_P(DeniedPrompt, SendsTheDeniedResult) {
    RequestEnv env;
    std::optional<LogCapture> log;
    // When windows fail, the log is captured so the reason for the failure can be checked at the
    // end.
    if (GetParam().how == DenyCase::window_fails) {
        env.person.fail_windows();
        log.emplace();
    }
    ASSERT_TRUE(env.connect());
    ASSERT_TRUE(
        env.send(request("r1", "laptop.shell.exec", {{"command", "touch gone"}}, "Running touch")));
    // A failed window leaves nothing for the person to take, so this step is skipped in that case.
    if (GetParam().how != DenyCase::window_fails) {
        auto prompt = env.person.next();
        ASSERT_TRUE(prompt);
        if (GetParam().how == DenyCase::answer) {
            resolve_prompt(*env.core, "r1", PromptAnswer::deny);
        } else {
            // Closing the window counts as a denial, the same as answering deny.
            prompt->spec.on_close_request();
        }
    }
    ASSERT_TRUE(env.wait("r1", "result"));
    // All three endings send the same two messages. No "running" goes out, since nothing was
    // allowed.
    EXPECT_EQ(env.texts_of("r1"),
              (std::vector<std::string>{
                  R"({"request_id":"r1","type":"asking"})",
                  R"({"decision":"denied","denied":true,"request_id":"r1","type":"result"})"}));
    ASSERT_TRUE(eventually([&] { return env.core->activity.lock()->size() == 1; }));
    EXPECT_EQ(env.core->activity.lock()->front().outcome, "denied");
    // A denied command is still recorded, worded as "Ran touch", although it never ran.
    EXPECT_EQ(env.core->activity.lock()->front().text, "Ran touch");
    EXPECT_TRUE(env.shell.calls("show_notice").empty());
    // The file the command would have made is absent, which shows the command was not run.
    EXPECT_FALSE(std::filesystem::exists(env.project() / "gone"));
    // The prompt's entry is removed on every ending, including the failed window.
    EXPECT_TRUE(requests_state(*env.core).pending_prompts.lock()->empty());
    if (log) {
        // The warning says why the window failed.
        EXPECT_NE(log->text().find("no web view could be made for the prompt window"),
                  std::string::npos)
            << log->text();
    }
}

// Each case is named by its name field, so a failure shows which ending broke.
INSTANTIATE_TEST_SUITE_P(Endings, DeniedPrompt,
                         testing::Values(DenyCase{"Answer", DenyCase::answer},
                                         DenyCase{"ClosedWindow", DenyCase::close_window},
                                         DenyCase{"WindowFails", DenyCase::window_fails}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Requests, PromptsComeOneAfterAnotherInArrivalOrder) {
    RequestEnv env;
    ASSERT_TRUE(env.connect());
    for (const char* id : {"r1", "r2", "r3"}) {
        ASSERT_TRUE(env.send(request(id, "laptop.files.list", json::object(), "Looking around")));
    }
    // All three ask at once, but one window is on screen at a time.
    for (const char* id : {"r1", "r2", "r3"}) ASSERT_TRUE(env.wait(id, "asking"));
    for (const char* id : {"r1", "r2", "r3"}) {
        auto prompt = env.person.next();
        ASSERT_TRUE(prompt);
        EXPECT_EQ(prompt->spec.label, std::string("prompt-") + id);
        // While one prompt is on screen, no second window opens within 50 ms.
        EXPECT_TRUE(env.person.none_within(50ms));
        resolve_prompt(*env.core, id, PromptAnswer::allow_once);
        ASSERT_TRUE(env.wait(id, "result"));
    }
    // Each window was closed before the next one opened.
    std::vector<std::string> windows;
    // Only window opens and closes are kept, in call order, to show strict alternation.
    for (const auto& c : env.shell.calls())
        if (c.op == "open_window" || c.op == "close_window")
            windows.push_back(c.op + " " + c.label);
    EXPECT_EQ(windows,
              (std::vector<std::string>{"open_window prompt-r1", "close_window prompt-r1",
                                        "open_window prompt-r2", "close_window prompt-r2",
                                        "open_window prompt-r3", "close_window prompt-r3"}));
}

TEST(Requests, CancelBeforeAndDuringThePrompt) {
    RequestEnv env;
    ASSERT_TRUE(env.connect());
    for (const char* id : {"r1", "r2", "r3"}) {
        ASSERT_TRUE(env.send(request(id, "laptop.files.list", json::object(), "Looking around")));
    }
    auto first = env.person.next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->spec.label, "prompt-r1");
    ASSERT_TRUE(env.wait("r2", "asking"));
    // r2 waits for its turn, r1 is on screen.
    ASSERT_TRUE(env.send(json{{"type", "cancel"}, {"request_id", "r2"}}));
    ASSERT_TRUE(eventually(
        [&] { return requests_state(*env.core).cancelled_requests.lock()->contains("r2"); }));
    // Cancelling r1 while it is on screen closes its window, which lets the line move on.
    ASSERT_TRUE(env.send(json{{"type", "cancel"}, {"request_id", "r1"}}));

    // r1's window closes, r2 never shows, r3 is next.
    auto third = env.person.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->spec.label, "prompt-r3");
    // Only r1's window was ever closed; r2 never opened one.
    EXPECT_EQ(ops(env.shell, "close_window"), std::vector<std::string>{"prompt-r1|"});
    // The cancelled set is empty again once r3 shows, so r2's id does not linger after its turn.
    EXPECT_TRUE(requests_state(*env.core).cancelled_requests.lock()->empty());
    resolve_prompt(*env.core, "r3", PromptAnswer::allow_once);
    ASSERT_TRUE(env.wait("r3", "result"));

    // A request that needs no prompt (access "always" with a grant for all folders) runs on;
    // its id stays in the set.
    env.core->prefs.lock()->grants = {
        Grant{"agent-ada", "Ada", "seed-ada", "*", GrantKind::read, 1}};
    // The cancel reaches the device before the request it names. Since no prompt is involved, r4
    // still runs and its id stays in the set.
    ASSERT_TRUE(env.send(json{{"type", "cancel"}, {"request_id", "r4"}}));
    ASSERT_TRUE(
        env.send(request("r4", "laptop.files.list", json::object(), "Looking around", "always")));
    auto r4 = env.wait("r4", "result");
    ASSERT_TRUE(r4);
    EXPECT_EQ((*r4)["decision"], "always");
    // Cancelled requests send only "asking", never a result.
    EXPECT_EQ(env.types_of("r1"), std::vector<std::string>{"asking"});
    EXPECT_EQ(env.types_of("r2"), std::vector<std::string>{"asking"});
    EXPECT_TRUE(requests_state(*env.core).cancelled_requests.lock()->contains("r4"));
    // Cancelled requests record nothing.
    EXPECT_TRUE(eventually([&] { return env.core->activity.lock()->size() == 2; }));
    EXPECT_EQ(env.core->activity.lock()->size(), 2u);
}

// A flood that the service withdraws while it waits in line: whichever requests were cancelled
// before their turn never show, in any pattern of cancels, and the rest show one at a time in
// arrival order.
TEST(Requests, RequestsCancelledInTheLineAreNeverShown) {
    struct Case {
        const char* name;
        // The cancel pattern gets each queued request's place behind the head, from 0.
        bool (*cancelled)(int);  // by place in the line behind the first, from 0
    };
    // With 24 queued, "all but the last" keeps only q23, and "every other" keeps the odd places.
    const Case cases[] = {
        {"all", [](int) { return true; }},
        {"every other", [](int i) { return i % 2 == 0; }},
        {"all but the last", [](int i) { return i < 23; }},
    };
    constexpr int kQueued = 24;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestEnv env;
        ASSERT_TRUE(env.connect());
        // The head's prompt stays on screen, so every later request waits in line behind it.
        ASSERT_TRUE(env.send(request("head", "laptop.files.list", json::object(), "Looking")));
        auto head = env.person.next();
        ASSERT_TRUE(head);
        std::vector<std::string> queued, kept;
        for (int i = 0; i < kQueued; ++i) {
            queued.push_back("q" + std::to_string(i));
            ASSERT_TRUE(
                env.send(request(queued.back(), "laptop.files.list", json::object(), "Looking")));
        }
        // Every queued request has said "asking" before any cancel is sent, so each cancel finds
        // its request already in line.
        for (const auto& id : queued) ASSERT_TRUE(env.wait(id, "asking"));
        // Withdrawn in arrival order while the first prompt is still on screen.
        for (int i = 0; i < kQueued; ++i) {
            if (c.cancelled(i)) {
                ASSERT_TRUE(env.send(json{{"type", "cancel"}, {"request_id", queued[i]}}));
            } else {
                kept.push_back(queued[i]);
            }
        }
        // Cancelling the head closes its window, and the line starts to move.
        ASSERT_TRUE(env.send(json{{"type", "cancel"}, {"request_id", "head"}}));
        // A last request shows once every earlier one has had its turn.
        ASSERT_TRUE(env.send(request("last", "laptop.files.list", json::object(), "Looking")));
        kept.push_back("last");
        // Each kept request shows in arrival order and is denied to let the next one through.
        for (const auto& id : kept) {
            auto prompt = env.person.next();
            ASSERT_TRUE(prompt);
            EXPECT_EQ(prompt->spec.label, "prompt-" + id);
            resolve_prompt(*env.core, id, PromptAnswer::deny);
            ASSERT_TRUE(env.wait(id, "result"));
        }
        EXPECT_TRUE(env.person.none_within(50ms));
        std::vector<std::string> opened;
        for (const auto& call : env.shell.calls("open_window")) opened.push_back(call.label);
        std::vector<std::string> expected{"prompt-head"};
        for (const auto& id : kept) expected.push_back("prompt-" + id);
        // The windows opened are exactly the head and the kept ones, so no cancelled request ever
        // showed.
        EXPECT_EQ(opened, expected);
        for (int i = 0; i < kQueued; ++i) {
            if (c.cancelled(i)) {
                EXPECT_EQ(env.types_of(queued[i]), std::vector<std::string>{"asking"}) << i;
            }
        }
        // After the line drains, neither the cancelled set nor the prompt table keeps any entry.
        EXPECT_TRUE(requests_state(*env.core).cancelled_requests.lock()->empty());
        EXPECT_TRUE(requests_state(*env.core).pending_prompts.lock()->empty());
    }
}

TEST(Requests, OverlappingRequestsShareOneNoticeHiddenOnce) {
    RequestEnv env;
    // Shell access is on, with a shell grant for the project and a read grant everywhere, so both
    // requests run without a prompt.
    env.core->prefs.lock()->allow_shell = true;
    env.core->prefs.lock()->grants = {
        Grant{"agent-ada", "Ada", "seed-ada", env.project_real(), GrantKind::shell, 1},
        Grant{"agent-ada", "Ada", "seed-ada", "*", GrantKind::read, 1}};
    ASSERT_TRUE(env.connect());
    // The command's limit is scaled with the clock: 120 "seconds" are 1.2 s here.
    ASSERT_TRUE(env.send(request("slow", "laptop.shell.exec",
                                 {{"command", "sleep 0.4; echo done"}, {"timeout_secs", 120}},
                                 "Running a slow command", "always")));
    // Waiting for busy to reach 1 ensures the slow command is running before the quick request
    // arrives.
    ASSERT_TRUE(eventually([&] { return env.core->busy.load() == 1; }));
    ASSERT_TRUE(env.send(
        request("quick", "laptop.files.list", json::object(), "Looking around", "always")));
    ASSERT_TRUE(env.wait("quick", "result"));
    // After the quick request ends, busy is still 1 because the slow one is running, and no hide
    // has been scheduled yet.
    EXPECT_EQ(env.core->busy.load(), 1u);
    EXPECT_TRUE(env.shell.calls("schedule_notice_hide").empty());
    // The latest notice is the one on show.
    EXPECT_EQ(env.core->current_notice.get()->text, "Ada is looking around");
    // The status line wraps the name and the action in Unicode isolate marks (U+2068 and U+2069),
    // so each part keeps its own text direction.
    EXPECT_EQ(status_line_text(*env.core), "\u2068Ada\u2069 is \u2068looking around\u2069");

    auto slow = env.wait("slow", "result");
    ASSERT_TRUE(slow);
    EXPECT_EQ((*slow)["ok"], true) << slow->dump();
    EXPECT_EQ((*slow)["decision"], "always");
    EXPECT_EQ(env.core->busy.load(), 0u);
    // Both notices were shown, in order, and the hide was scheduled once, when busy fell to zero.
    EXPECT_EQ(ops(env.shell, "show_notice"),
              (std::vector<std::string>{"notice|Ada is running a slow command",
                                        "notice|Ada is looking around"}));
    EXPECT_EQ(env.shell.calls("schedule_notice_hide").size(), 1u);
}

TEST(Requests, HundredRequestsAtOnceAreAllAnswered) {
    RequestEnv env;
    env.core->prefs.lock()->grants = {
        Grant{"agent-ada", "Ada", "seed-ada", "*", GrantKind::read, 1}};
    TempDir::write(env.project() / "a.txt", "a");
    ASSERT_TRUE(env.connect());
    // How fast this goes in real time is measured by bench/requests; here only that none is lost.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(env.send(request("load-" + std::to_string(i), "laptop.files.list",
                                     json::object(), "Looking around", "always")));
    }
    std::set<std::string> answered;
    // Each poll rebuilds the set of answered ids from every device message and checks that each
    // result is ok.
    ASSERT_TRUE(eventually(
        [&] {
            answered.clear();
            for (const auto& m : env.svc.device_messages())
                if (m.json.is_object() && m.json.value("type", "") == "result") {
                    answered.insert(m.json.value("request_id", ""));
                    EXPECT_EQ(m.json.value("ok", false), true);
                }
            return answered.size() == 100;
        },
        60s));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(answered.contains("load-" + std::to_string(i)));
    // Besides all 100 ids being answered, there are exactly 100 results, so no request was
    // answered twice.
    std::size_t results = 0;
    for (const auto& m : env.svc.device_messages())
        if (m.json.is_object() && m.json.value("type", "") == "result") ++results;
    EXPECT_EQ(results, 100u);
    ASSERT_TRUE(eventually([&] { return env.core->busy.load() == 0; }));
    // Each request records its entry after its result; the list keeps the newest 20.
    ASSERT_TRUE(eventually([&] {
        auto activity = env.core->activity.lock();
        return activity->size() == 20 && activity->front().outcome == "always";
    }));
    // At least one hide is expected; busy may fall to zero more than once while the requests
    // overlap.
    EXPECT_GE(env.shell.calls("schedule_notice_hide").size(), 1u);
}

// One malformed request: the message sent, the request id expected in its result (empty when the
// message has none or gives it with the wrong type), and the check of that result.
struct BadCase {
    const char* name;
    json message;
    std::string request_id;
    std::function<void(const json& result)> check;
};

class BadRequests : public testing::TestWithParam<BadCase> {};

TEST_P(BadRequests, GetDefaultsOrAnErrorResult) {
    RequestEnv env;
    // Every prompt is allowed on opening, so the bad request reaches its tool, or its error,
    // without waiting.
    env.person.answer_all(PromptAnswer::allow_once);
    ASSERT_TRUE(env.connect());
    ASSERT_TRUE(env.send(GetParam().message));
    // The 4 MB bodies take up to 13 s in the sanitizer build on a loaded two-core machine; the
    // guard only tells a hang.
    auto result = env.wait(GetParam().request_id, "result", 60s);
    ASSERT_TRUE(result);
    GetParam().check(*result);
    // The session carries on.
    ASSERT_TRUE(
        env.send(request("after", "laptop.files.list", json::object(), "Looking", "never")));
    ASSERT_TRUE(env.wait("after", "result"));
}

// A 4 MiB string, used both as a path and as a command and summary.
const std::string kHuge(4 * 1024 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Bodies, BadRequests,
    testing::Values(BadCase{"NothingButType", json{{"type", "request"}}, "",
                            [](const json& r) {
                                // With no tool named, the request is still asked about and
                                // allowed, and the error names an empty tool, which leaves two
                                // spaces in the text.
                                EXPECT_EQ(r["ok"], false);
                                EXPECT_EQ(r["decision"], "allowed_once");
                                EXPECT_EQ(
                                    r["error"],
                                    "this version of the Brisko app can't do  yet; update the app");
                            }},
                    BadCase{"WrongTypes",
                            json{{"type", "request"},
                                 {"request_id", 7},
                                 {"tool", json::array({1})},
                                 {"summary", 3},
                                 {"arguments", "path"},
                                 {"agent", "Ada"},
                                 {"conversation_id", false}},
                            "", [](const json& r) { EXPECT_EQ(r["ok"], false); }},
                    BadCase{"UnknownTool",
                            json{{"type", "request"},
                                 {"request_id", "u1"},
                                 {"tool", "laptop.camera.snap"},
                                 {"agent", {{"id", "a"}, {"name", "Ada"}}}},
                            "u1",
                            [](const json& r) {
                                // An unknown tool gets the full error result, with the decision of
                                // the prompt before it.
                                EXPECT_EQ(r, (json{{"type", "result"},
                                                   {"request_id", "u1"},
                                                   {"ok", false},
                                                   {"decision", "allowed_once"},
                                                   {"error",
                                                    "this version of the Brisko app can't do "
                                                    "laptop.camera.snap yet; update the app"}}));
                            }},
                    BadCase{"ArgumentsNotAnObject",
                            json{{"type", "request"},
                                 {"request_id", "a1"},
                                 {"tool", "laptop.files.read"},
                                 {"arguments", json::array({"~/Projects/a.txt"})}},
                            "a1", [](const json& r) { EXPECT_EQ(r["error"], "no path given"); }},
                    BadCase{"HugePath",
                            json{{"type", "request"},
                                 {"request_id", "h1"},
                                 {"tool", "laptop.files.read"},
                                 {"arguments", {{"path", "/" + kHuge}}}},
                            "h1",
                            [](const json& r) {
                                // Only the shape is checked for the huge path: a failed result
                                // with some error text.
                                EXPECT_EQ(r["ok"], false);
                                EXPECT_TRUE(r["error"].is_string());
                            }},
                    BadCase{"HugeCommandAndSummary",
                            json{{"type", "request"},
                                 {"request_id", "h2"},
                                 {"tool", "laptop.shell.exec"},
                                 {"summary", kHuge},
                                 {"arguments", {{"command", kHuge}}}},
                            "h2",
                            [](const json& r) {
                                // The shell setting is off.
                                EXPECT_EQ(r["ok"], false);
                                // The huge command is refused without running, since shell access
                                // is off by default in this environment.
                                EXPECT_TRUE(r["error"].is_string());
                            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Requests, ARepeatedKeyIsAnsweredWithItsLastValue) {
    RequestEnv env;
    TempDir::write(env.project() / "a.txt", "kept");
    env.person.answer_all(PromptAnswer::allow_once);
    ASSERT_TRUE(env.connect());
    // The raw text repeats "path"; the parser keeps the last value, so a.txt is read and gone.txt
    // is never tried.
    ASSERT_TRUE(env.svc.device_send(
        R"({"type":"request","request_id":"dup","tool":"laptop.files.read",)"
        R"("arguments":{"path":"~/Projects/gone.txt","path":"~/Projects/a.txt"},)"
        R"("summary":"Reading a.txt","agent":{"id":"agent-ada","name":"Ada"}})"));
    auto result = env.wait("dup", "result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["ok"], true) << result->dump();
    EXPECT_EQ((*result)["text"], data_of_read(env, "~/Projects/a.txt")["text"]);
}

TEST(Requests, AnAgentWithoutDetailsIsAlwaysAsked) {
    RequestEnv env;
    // The one grant belongs to an empty agent id, for every folder. Requests with no agent details
    // do not have access "always", so they are asked every time.
    env.core->prefs.lock()->grants = {Grant{"", "", "", "*", GrantKind::read, 1}};
    ASSERT_TRUE(env.connect());
    env.person.answer_all(PromptAnswer::allow_always);
    for (const char* id : {"n1", "n2"}) {
        ASSERT_TRUE(
            env.send(json{{"type", "request"}, {"request_id", id}, {"tool", "laptop.files.list"}}));
        auto r = env.wait(id, "result");
        ASSERT_TRUE(r);
        // Answering always still leaves the next request from the same nameless agent to be asked.
        EXPECT_EQ((*r)["decision"], "allowed_always");
    }
    EXPECT_EQ(env.person.labels(), (std::vector<std::string>{"prompt-n1", "prompt-n2"}));
    // With no agent name, the notice uses the generic wording.
    EXPECT_EQ(ops(env.shell, "show_notice")[0], "notice|An agent is using your laptop");
    // The empty agent id's grant stays; nothing removes grants of an unnamed agent.
    EXPECT_EQ(env.core->prefs.lock()->grants.size(), 1u);
}

// Only the program makes a notice its own. An agent that takes the program's seed or name, or
// has an id the seed falls back on, gets an agent's notice with its words as it sent them.
TEST(Requests, AnAgentsNoticeIsNeverTheProgramsOwn) {
    RequestEnv env;
    ASSERT_TRUE(env.connect());
    env.person.answer_all(PromptAnswer::allow_once);
    struct Case {
        json agent;
        std::string summary;
        std::string seed;
        std::string text;
    };
    const std::vector<Case> cases{
        {{{"id", "brisko"}, {"name", "Ada"}},
         "Looking \u202Earound",
         "brisko",
         "Ada is looking \u202Earound"},
        {{{"id", "a1"}, {"name", "Brisko"}, {"avatar_seed", "brisko"}},
         "Notes are ready\u2065 for you",
         "brisko",
         "Brisko is notes are ready\u2065 for you"},
        {{{"id", "brisko"}, {"name", "Brisko"}, {"avatar_seed", ""}},
         "Looking",
         "",
         "Brisko is looking"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        json agent = c.agent;
        const std::string id = "own-" + std::to_string(i);
        ASSERT_TRUE(env.send(json{{"type", "request"},
                                  {"request_id", id},
                                  {"tool", "laptop.files.list"},
                                  {"summary", c.summary},
                                  {"agent", agent}}));
        ASSERT_TRUE(env.wait(id, "result")) << c.agent;
        const auto notices = env.shell.notices();
        // Each request adds one notice, so the newest is always the last one.
        ASSERT_EQ(notices.size(), i + 1) << c.agent;
        EXPECT_FALSE(notices.back().own) << c.agent;
        EXPECT_EQ(notices.back().avatar_seed, c.seed) << c.agent;
        EXPECT_EQ(notices.back().text, c.text) << c.agent;
        // The notice held as current is not the program's own either, not just the one passed to
        // the shell.
        const auto held = env.core->current_notice.get();
        ASSERT_TRUE(held);
        EXPECT_FALSE(held->own) << c.agent;
    }
}

}  // namespace
}  // namespace brisko::test
