// The request task's edges, without a device session: a cancel meeting a prompt that is just
// opening, a request answered at once, and a command whose request is torn down mid-run.
#include "requests/request_task.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "bridge/protocol.h"
#include "request_env.h"
#include "requests/approvals.h"
#include "requests/state.h"
#include "testing/proc_files.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;

// Messages a request task sent, as the session's queue would take them.
class Outbox {
  public:
    BridgeSender sender() {
        return [this](std::string text) {
            std::lock_guard g(mutex_);
            texts_.push_back(json::parse(text));
            return true;
        };
    }
    std::vector<json> texts() const {
        std::lock_guard g(mutex_);
        return texts_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<json> texts_;
};

// Processes of the group that are still alive (zombies, waiting to be reaped, count as gone).
int live_members(pid_t group) {
    int live = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends meanwhile reads as nothing, and counts as gone.
        const auto text = brisko::test::proc_file(entry.path() / "stat");
        if (!text) continue;
        const std::string& stat = *text;
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long parent = 0, pgrp = 0;
        if (!(rest >> state >> parent >> pgrp)) continue;
        if (pgrp == group && state != 'Z' && state != 'X') ++live;
    }
    return live;
}

TEST(PromptCancel, ACancelMeetingAPromptThatIsOpeningEndsIt) {
    RecordingShell shell;  // every window opens; nobody answers
    Runtime runtime(2, 1);
    auto core = std::make_shared<Core>();
    core->shell = &shell;
    core->runtime = &runtime;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "race-" + std::to_string(i);
        // Both sides are held at the prompt table, the request about to store its entry and the
        // cancel about to look for it; which one goes first once it opens varies.
        std::optional<Guarded<std::map<std::string, PendingPrompt>>::Handle> gate(
            requests_state(*core).pending_prompts.lock());
        auto answer =
            boost::asio::co_spawn(runtime.executor(), request_approval(core, id, PromptDetails{}),
                                  boost::asio::use_future);
        std::thread cancel([&] { cancel_request(*core, id); });
        std::this_thread::sleep_for(1ms);
        gate.reset();
        cancel.join();
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << id << " kept its window";
        EXPECT_EQ(answer.get(), PromptAnswer::cancelled) << id;
        EXPECT_FALSE(requests_state(*core).cancelled_requests.lock()->contains(id)) << id;
        EXPECT_TRUE(requests_state(*core).pending_prompts.lock()->empty()) << id;
    }
}

// Runs one request task on the runtime and waits (real time, as a hang guard) for its end.
void run_request(Runtime& runtime, boost::asio::awaitable<void> task) {
    auto done = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
}

TEST(RequestTask, AGrantedReadIsAnsweredWithItsDecision) {
    TempDir home;
    const fs::path folder = home.path() / "Projects";
    TempDir::write(folder / "a.txt", "a");
    Runtime runtime(2, 1);
    auto core = std::make_shared<Core>();
    core->runtime = &runtime;
    core->clock = std::make_shared<TestClock>(1000);
    core->data_dir = home.path();
    core->prefs.lock()->folders = {folder.string()};
    core->prefs.lock()->grants = {Grant{"agent-ada", "Ada", "seed-ada", "*", GrantKind::read, 1}};
    Outbox out;
    run_request(runtime, handle_request(core, out.sender(),
                                        request("r1", "laptop.files.list", json::object(),
                                                "Looking around", "always")));
    const auto sent = out.texts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "result");
    EXPECT_EQ(sent[0]["ok"], true) << sent[0].dump();
    EXPECT_EQ(sent[0]["decision"], "always");
}

// A request frame too deep to parse reaches the task with its id alone: the service gets an
// error result for it at once, and nothing runs or asks the person.
TEST(RequestTask, ATooDeepRequestIsAnsweredWithAnError) {
    TempDir home;
    Runtime runtime(2, 1);
    auto core = std::make_shared<Core>();
    core->runtime = &runtime;
    core->clock = std::make_shared<TestClock>(1000);
    core->data_dir = home.path();
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    auto message = parse_incoming(
        R"({"type":"request","request_id":"r1","tool":"laptop.files.list","arguments":)" + deep +
        R"(,"agent":{"id":"agent-ada","name":"Ada","laptop_access":"always"}})");
    ASSERT_EQ(message.kind, IncomingMessage::Kind::request);
    Outbox out;
    run_request(runtime, handle_request(core, out.sender(), std::move(message.body)));
    const auto sent = out.texts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"type", "result"},
                             {"request_id", "r1"},
                             {"ok", false},
                             {"error", "the request is nested too deeply to read"}}));
}

TEST(RequestTask, TearingDownARunningCommandKillsItsProcessGroup) {
    TempDir home;
    const fs::path folder = home.path() / "Projects";
    fs::create_directories(folder);
    const std::string real = fs::canonical(folder).string();
    auto runtime = std::make_unique<Runtime>(2, 1);
    auto core = std::make_shared<Core>();
    core->runtime = runtime.get();
    core->clock = std::make_shared<TestClock>(1);  // the 30 s limit stays 30 s
    core->data_dir = home.path();
    {
        auto prefs = core->prefs.lock();
        prefs->folders = {real};
        prefs->allow_shell = true;
        prefs->grants = {Grant{"agent-ada", "Ada", "seed-ada", real, GrantKind::shell, 1}};
    }
    Outbox out;
    // The shell leads the command's group; it tells its id once a child of its own runs too.
    runtime->spawn(handle_request(core, out.sender(),
                                  request("r1", "laptop.shell.exec",
                                          {{"command",
                                            "sleep 30 & echo $$ > group.tmp && "
                                            "mv group.tmp group; wait"}},
                                          "Running sleep", "always")));
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "group"); }));
    const pid_t group = std::stoi(TempDir::read(folder / "group"));
    ASSERT_GE(live_members(group), 2);

    runtime.reset();  // the request task is dropped while its command runs

    EXPECT_TRUE(eventually([&] { return live_members(group) == 0; }, 10s))
        << "the command's processes outlived their request";
    for (const auto& m : out.texts()) EXPECT_NE(m.value("type", ""), "result") << m.dump();
}

}  // namespace
}  // namespace brisko::test
