// The passage uploader against the fake service on manual time: the retry schedule and what
// each kind of answer does, the cap's one warning, spoiled files skipped without losing the
// others, the spool folder gone however the uploader ends, and a long outage survived with every
// passage delivered once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>

#include "manual_timers.h"
#include "meetings/session.h"
#include "meetings_env.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using fake::FakeService;
using fake::Reply;
using fake::Request;
using nlohmann::json;

const Uuid kOrg = *Uuid::parse(FakeService::kOrgId);
const Uuid kMeeting = *Uuid::parse("0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11");
const std::string kChunks = std::string("/v1/orgs/") + FakeService::kOrgId + "/meetings/" +
                            "0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11/chunks";

SpeechChunk passage(std::uint32_t seq, std::string stream = "me") {
    return SpeechChunk{std::move(stream), seq, 1000ull * seq + 50,
                       "RIFF-wav-bytes-of-passage-" + std::to_string(seq)};
}
std::string query_of(const SpeechChunk& c) {
    return "stream=" + c.stream + "&seq=" + std::to_string(c.seq) +
           "&start_ms=" + std::to_string(c.start_ms);
}

// One uploader as the session runs it: the passage queue, the counters and the task handle.
// The chunks route refusing every passage (503) until `open` (from the start when `online`), then
// keeping each one's query in the order they arrive.
struct HeldChunks {
    explicit HeldChunks(MeetingsEnv& env, bool online = false) : open(online) {
        env.svc.on("POST", kChunks, [this](const Request& r) {
            if (!open) return Reply::json(503, {});
            std::lock_guard g(mutex);
            taken.push_back(r.query);
            return Reply::json(201, json::object());
        });
    }
    std::atomic<bool> open{false};
    std::mutex mutex;
    std::vector<std::string> taken;
};

struct Uploads {
    Uploads(MeetingsEnv& env, std::optional<std::uint64_t> cap = std::nullopt) {
        auto spool = prepare_spool(*env.core);
        EXPECT_TRUE(spool) << spool.error();
        folder = spool->folder();
        if (cap) spool->set_cap_for_tests(*cap);
        auto [s, r] = make_queue<SpeechChunk>(env.runtime->executor());
        tx = std::move(s);
        spool_ = std::move(*spool);
        rx_ = std::move(r);
    }
    void send(const SpeechChunk& c) {
        pending->fetch_add(1);
        ASSERT_TRUE(tx.send(c));
    }
    void start(MeetingsEnv& env) {
        task = start_upload_chunks(std::move(*spool_), std::move(rx_), env.m, pending, sent, kOrg,
                                   kMeeting);
    }
    // Closes the queue, as the session does when it finishes, and waits for the task's end.
    bool finish(MeetingsEnv& env) {
        tx.close();
        return ended(env);
    }
    bool ended(MeetingsEnv& env) { return env.run(task.done.receive()).value_or(false); }

    fs::path folder;
    QueueSender<SpeechChunk> tx;
    Counter pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    Counter sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    TaskHandle task;

  private:
    std::optional<OfflineSpool> spool_;
    QueueReceiver<SpeechChunk> rx_;
};

struct OnManualTime {
    ManualTimers timers;
};

// The uploader's back-off waits end only when the test moves the time on; the calls' own limits
// (on the real clock) keep their real length, which no slow machine comes near, so a passage the
// service took is never sent again for a limit run out. The timers come first: they outlive the
// uploader.
struct UploadsEnv : OnManualTime, MeetingsEnv {
    UploadsEnv() : MeetingsEnv(CoreEnvOptions{.speed = 1}) {}
};

std::vector<std::chrono::nanoseconds> in_ns(const std::vector<std::chrono::seconds>& waits) {
    return {waits.begin(), waits.end()};
}

// The uploader's back-off wait of `wait` runs out, and exactly then: a millisecond before, the
// service has seen no new attempt; at the end of it the next one comes. `meanwhile` runs once the
// uploader waits.
void wait_runs_out(
    UploadsEnv& env, std::chrono::seconds wait, const std::function<void()>& meanwhile = [] {}) {
    ASSERT_TRUE(eventually([&] { return env.timers.due_in(wait); })) << wait.count() << " s";
    // The uploader waits, so every attempt so far has been answered.
    const auto attempts = env.svc.count("POST", kChunks);
    meanwhile();
    env.timers.move(wait - 1ms);
    EXPECT_EQ(env.svc.count("POST", kChunks), attempts);
    env.timers.move(1ms);
    ASSERT_TRUE(env.svc.wait_for([&] { return env.svc.count("POST", kChunks) > attempts; }, 20s));
}

// The warnings in the order they were published.
std::vector<std::string> warnings(const MeetingsEnv& env) {
    std::vector<std::string> out;
    for (const auto& p : env.shell.events("meeting-changed")) {
        auto j = json::parse(p);
        if (j["warning"].is_string() && (out.empty() || out.back() != j["warning"])) {
            out.push_back(j["warning"]);
        }
    }
    return out;
}

TEST(UploadChunks, EachAnswerHasItsRetryAndItsEffect) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        std::uint32_t passages;
        std::vector<std::chrono::seconds> waits;
        std::size_t requests;
        std::uint64_t sent;
        std::size_t refreshes = 0;
        bool stops = false;
        std::vector<std::string> warnings{};
    };
    const auto ok = Reply::json(201, json::object());
    const std::vector<Case> cases = {
        {"503 three times, then 201; the next failure starts at 1 s again",
         {Reply::json(503, {}), Reply::json(503, {}), Reply::json(503, {}), ok,
          Reply::json(503, {}), ok},
         2,
         {1s, 2s, 4s, 1s},
         6,
         2},
        {"409 while the service is still transcribing waits and retries",
         {Reply::json(409, {{"detail", "Still Transcribing"}}), ok},
         1,
         {1s},
         2,
         1},
        {"409 for a meeting that ended stops the notes and drops the rest",
         {Reply::json(409, {{"detail", "meeting ended"}})},
         3,
         {},
         1,
         0,
         0,
         true},
        {"401 once: the token is refreshed and the passage retried at once",
         {Reply::json(401, {}), ok},
         1,
         {},
         2,
         1,
         1},
        {"401 twice in a row: the second takes the back-off",
         {Reply::json(401, {}), Reply::json(401, {}), ok},
         1,
         {1s},
         3,
         1,
         2},
        {"a refused passage is skipped with a warning; the next one goes",
         {Reply::json(422, {{"detail", "not audio"}}), ok},
         2,
         {},
         2,
         1,
         0,
         false,
         {"Some speech couldn't be transcribed: not audio"}},
        {"no passages at all (live mode)", {ok}, 0, {}, 0, 0},
        {"a 2xx answer too long to read: the service has the passage, so it is not sent again",
         {Reply::text(201, std::string(2 * 1024 * 1024, ' ')), ok},
         1,
         {},
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadsEnv env;
        env.sign_in();
        env.svc.on_sequence("POST", kChunks, c.replies);
        // A session whose stop signal shows that the uploader stopped the notes.
        auto stop = std::make_shared<Notify>();
        std::future<void> stopped;
        if (c.stops) {
            MeetingSession session;
            session.meeting_id = kMeeting;
            session.stop = stop;
            env.m->data.lock()->session = std::move(session);
            stopped = env.start(stop->wait());
        }
        Uploads u(env);
        for (std::uint32_t i = 0; i < c.passages; ++i) u.send(passage(i, i % 2 ? "them" : "me"));
        u.start(env);
        u.tx.close();  // the session has finished
        for (const auto wait : c.waits) ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, wait));
        ASSERT_TRUE(u.ended(env));

        // No wait but these, each from the answer that asked for it.
        EXPECT_EQ(env.timers.waits(), in_ns(c.waits));
        const auto sent = env.svc.requests("POST", kChunks);
        ASSERT_EQ(sent.size(), c.requests);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].header("Content-Type"), "audio/wav");
            EXPECT_TRUE(sent[i].header("Authorization").value_or("").starts_with("Bearer "));
        }
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].query, query_of(passage(0)));
            EXPECT_EQ(sent[0].body, passage(0).wav);
        }
        EXPECT_EQ(u.sent->load(), c.sent);
        EXPECT_EQ(u.pending->load(), 0u);
        EXPECT_EQ(env.svc.count("POST", FakeService::kTokenPath), c.refreshes);
        EXPECT_EQ(warnings(env), c.warnings);
        EXPECT_FALSE(fs::exists(u.folder));
        if (c.stops) {
            EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
        }
    }
}

// The flush of an earlier meeting keeps uploading while a new meeting records: what the service
// says of the earlier meeting stops and warns only that one, never the notes running now.
TEST(UploadChunks, AnUploaderStopsAndWarnsOnlyItsOwnMeeting) {
    const Uuid other = *Uuid::parse("7f1e2d3c-4b5a-4968-8776-655443322110");
    struct Case {
        std::string name;
        Reply reply;
        std::optional<Uuid> running;  // the meeting of the notes running now
        bool stops;
        std::vector<std::string> warnings;
    };
    const auto ended = Reply::json(409, {{"detail", "meeting ended"}});
    const auto refused = Reply::json(422, {{"detail", "not audio"}});
    const std::string refused_text = "Some speech couldn't be transcribed: not audio";
    const std::vector<Case> cases = {
        {"409 while another meeting records", ended, other, false, {}},
        {"409 for the meeting recording", ended, kMeeting, true, {}},
        {"refused while another meeting records", refused, other, false, {}},
        {"refused while a new meeting is still starting", refused, std::nullopt, false, {}},
        {"refused for the meeting recording", refused, kMeeting, false, {refused_text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadsEnv env;
        env.sign_in();
        env.svc.on("POST", kChunks, c.reply);
        auto stop = std::make_shared<Notify>();
        MeetingSession session;
        session.meeting_id = c.running;
        session.stop = stop;
        env.m->data.lock()->session = std::move(session);
        Uploads u(env);
        u.send(passage(0));
        u.start(env);
        ASSERT_TRUE(u.finish(env));

        EXPECT_EQ(env.svc.count("POST", kChunks), 1u);
        // A stop given keeps its permit, so a wait now ends at once; without one it waits.
        auto stopped = env.start(stop->wait());
        const auto ready = [&] { return stopped.wait_for(0s) == std::future_status::ready; };
        ASSERT_TRUE(eventually([&] { return ready() || stop->waiting() == 1; }));
        EXPECT_EQ(ready(), c.stops);
        stop->notify_one();  // lets a wait still under way end before the env goes
        stopped.wait();
        EXPECT_EQ(warnings(env), c.warnings);
        EXPECT_EQ(env.m->data.lock()->warning,
                  c.warnings.empty() ? std::nullopt : std::optional(c.warnings.back()));
        EXPECT_FALSE(fs::exists(u.folder));
    }
}

TEST(UploadChunks, AFullStoreWarnsOnceAndKeepsWhatFits) {
    UploadsEnv env;
    env.sign_in();
    // Room for exactly one sealed passage: the record (name length, name, seq, start, WAV) and
    // its 16-byte tag.
    const auto one = passage(0);
    const std::uint64_t stored = 1 + one.stream.size() + 4 + 8 + one.wav.size() + 16;
    Uploads u(env, stored);
    for (std::uint32_t i = 0; i < 3; ++i) u.send(passage(i));
    u.start(env);
    ASSERT_TRUE(u.finish(env));

    const auto sent = env.svc.requests("POST", kChunks);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, query_of(passage(0)));
    EXPECT_EQ(u.sent->load(), 1u);
    EXPECT_EQ(u.pending->load(), 0u);
    // One warning for the run of two refusals, then the publication of the delivered passage.
    const auto events = env.shell.events("meeting-changed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(json::parse(events[0])["warning"],
              "Brisko has been offline for hours and its 2 GB offline store is full, so new "
              "speech is skipped until uploads get through.");
    EXPECT_FALSE(fs::exists(u.folder));
}

// The disk refuses the spool's files (its folder is gone, as on a disk that failed or filled),
// then takes them again: passages wait in memory in their turn, online or not, and the warning
// names the disk and goes once storing works again.
TEST(UploadChunks, PassagesTheDiskCantTakeWaitInMemoryAndKeepTheirTurn) {
    struct Case {
        std::string name;
        bool online;  // the service takes passages from the start
    };
    const std::vector<Case> cases = {
        {"online: straight from memory", true},
        {"offline for a while: memory and disk in one order", false},
    };
    const std::string kDiskWarning =
        "Speech can't be saved on this laptop: No such file or directory (os error 2). Brisko "
        "keeps it in memory and uploads it from there.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadsEnv env;
        env.sign_in();
        HeldChunks chunks(env, c.online);
        Uploads u(env);
        fs::remove_all(u.folder);
        u.start(env);
        u.send(passage(0));
        u.send(passage(0, "them"));
        ASSERT_TRUE(eventually([&] { return !warnings(env).empty(); }));
        EXPECT_EQ(warnings(env), std::vector<std::string>{kDiskWarning});
        // The disk takes files again: the next passage is sealed (number 2: each failed attempt
        // used its number up) and the disk's warning goes.
        ASSERT_TRUE(create_private_dir(u.folder));
        u.send(passage(1));
        ASSERT_TRUE(eventually([&] {
            return env.m->data.lock()->warning == std::nullopt &&
                   (c.online || fs::exists(spool_chunk_path(u.folder, 2)));
        }));
        u.send(passage(1, "them"));
        // Offline, the first passage's refusal has the uploader wait its first second; the
        // service is back before it ends.
        const auto back = [&] { chunks.open = true; };
        if (c.online) {
            back();
        } else {
            ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, 1s, back));
        }
        ASSERT_TRUE(u.finish(env));
        EXPECT_EQ(env.timers.waits(),
                  in_ns(c.online ? std::vector<std::chrono::seconds>{} : std::vector{1s}));

        std::lock_guard g(chunks.mutex);
        EXPECT_EQ(chunks.taken,
                  (std::vector<std::string>{query_of(passage(0)), query_of(passage(0, "them")),
                                            query_of(passage(1)), query_of(passage(1, "them"))}));
        EXPECT_EQ(u.sent->load(), 4u);
        EXPECT_EQ(u.pending->load(), 0u);
        EXPECT_EQ(warnings(env), std::vector<std::string>{kDiskWarning});
        EXPECT_TRUE(env.last_meeting_event()["warning"].is_null());
        EXPECT_FALSE(fs::exists(u.folder));
    }
}

// Offline with a failing disk, more speech waits than memory may hold: the oldest held passage
// behind the front goes, the person is told once, and everything else still arrives in order.
TEST(UploadChunks, PastTheMemoryBoundTheOldestHeldPassageGoesWithAWarning) {
    UploadsEnv env;
    env.sign_in();
    HeldChunks chunks(env);
    Uploads u(env);
    fs::remove_all(u.folder);
    u.start(env);
    // One passage more than the bound holds, each a little over a sixty-fourth of it.
    const auto big = [](std::uint32_t seq) {
        auto c = passage(seq);
        c.wav.resize(kHeldLimit / 64 + 1024, 'w');
        return c;
    };
    constexpr std::uint32_t kPassages = 64;
    for (std::uint32_t i = 0; i < kPassages; ++i) u.send(big(i));
    ASSERT_TRUE(eventually([&] { return warnings(env).size() == 2; }));
    // All that while the first passage's refusal had the uploader wait its first second.
    ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, 1s, [&] { chunks.open = true; }));
    ASSERT_TRUE(u.finish(env));
    EXPECT_EQ(env.timers.waits(), in_ns({1s}));

    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < kPassages; ++i)
        if (i != 1) expected.push_back(query_of(big(i)));
    std::lock_guard g(chunks.mutex);
    EXPECT_EQ(chunks.taken, expected);
    EXPECT_EQ(u.sent->load(), kPassages - 1);
    EXPECT_EQ(u.pending->load(), 0u);
    EXPECT_EQ(warnings(env),
              (std::vector<std::string>{
                  "Speech can't be saved on this laptop: No such file or directory (os error 2). "
                  "Brisko keeps it in memory and uploads it from there.",
                  "Some speech was lost: it can't be saved on this laptop and too much is waiting "
                  "to upload: No such file or directory (os error 2)"}));
}

// While the service is unreachable the HUD's count of passages waiting to upload follows each
// new passage; nothing is delivered meanwhile, so no delivery publishes it.
TEST(UploadChunks, WhileUploadsFailEachNewPassagePublishesTheWaitingCount) {
    UploadsEnv env;
    env.sign_in();
    HeldChunks chunks(env);
    Uploads u(env);
    MeetingSession session;
    session.meeting_id = kMeeting;
    session.phase = SessionPhase::recording;
    session.pending = u.pending;
    env.m->data.lock()->session = std::move(session);
    u.start(env);
    const auto published = [&] { return env.last_meeting_event()["session"]["pending"]; };
    for (std::uint32_t i = 0; i < 3; ++i) {
        u.send(passage(i));
        // The first passage alone shows no count; from the second on each one is published.
        if (i > 0) {
            ASSERT_TRUE(eventually([&] { return published() == i + 1; })) << published();
        }
    }
    // The first passage's refusal had the uploader wait its first second all that while.
    ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, 1s, [&] { chunks.open = true; }));
    ASSERT_TRUE(u.finish(env));
    EXPECT_EQ(env.timers.waits(), in_ns({1s}));
    EXPECT_EQ(published(), 0);
    std::lock_guard g(chunks.mutex);
    EXPECT_EQ(chunks.taken.size(), 3u);
}

// The service refuses everything until the test has spoiled a file, then takes what comes.
TEST(UploadChunks, ASpoiledFileIsSkippedAndTheOthersStillGo) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> spoil;
    };
    const auto file = [](const fs::path& folder, int n) { return spool_chunk_path(folder, n); };
    const std::vector<Case> cases = {
        {"another number's file copied over it",
         [&](const fs::path& f) {
             fs::copy_file(file(f, 0), file(f, 1), fs::copy_options::overwrite_existing);
         }},
        {"cut short",
         [&](const fs::path& f) { fs::resize_file(file(f, 1), fs::file_size(file(f, 1)) / 2); }},
        {"cut below the tag", [&](const fs::path& f) { fs::resize_file(file(f, 1), 5); }},
        {"a flipped byte",
         [&](const fs::path& f) {
             std::fstream io(file(f, 1), std::ios::in | std::ios::out | std::ios::binary);
             io.seekg(3);
             const char b = static_cast<char>(io.get() ^ 0x40);
             io.seekp(3);
             io.put(b);
         }},
        {"gone", [&](const fs::path& f) { fs::remove(file(f, 1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadsEnv env;
        env.sign_in();
        HeldChunks chunks(env);
        Uploads u(env);
        u.start(env);
        for (std::uint32_t i = 0; i < 3; ++i) u.send(passage(i));
        ASSERT_TRUE(eventually([&] { return fs::exists(spool_chunk_path(u.folder, 2)); }));
        // Spoiled while the first passage's refusal has the uploader wait.
        ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, 1s, [&] {
            c.spoil(u.folder);
            chunks.open = true;
        }));
        ASSERT_TRUE(u.finish(env));
        EXPECT_EQ(env.timers.waits(), in_ns({1s}));

        std::lock_guard g(chunks.mutex);
        EXPECT_EQ(chunks.taken,
                  (std::vector<std::string>{query_of(passage(0)), query_of(passage(2))}));
        EXPECT_EQ(u.sent->load(), 2u);
        EXPECT_EQ(u.pending->load(), 0u);
        const auto w = warnings(env);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].rfind("Some speech couldn't be read back from this laptop: ", 0), 0u);
        EXPECT_FALSE(fs::exists(u.folder));
    }
}

TEST(UploadChunks, ACancelledUploaderDeletesItsFolder) {
    UploadsEnv env;
    env.sign_in();
    env.svc.on("POST", kChunks, Reply::json(503, {}));
    Uploads u(env);
    u.start(env);
    u.send(passage(0));
    // Cancelled in its second wait, after two refusals.
    ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, 1s));
    ASSERT_TRUE(eventually([&] { return env.timers.due_in(2s); }));
    EXPECT_EQ(env.svc.count("POST", kChunks), 2u);
    EXPECT_TRUE(fs::exists(spool_chunk_path(u.folder, 0)));
    u.task.request_cancel();
    EXPECT_FALSE(u.ended(env));  // false: it did not end by itself
    EXPECT_FALSE(fs::exists(u.folder));
    // The session's later passages are dropped, not queued for nobody.
    EXPECT_FALSE(u.tx.send(passage(1)));
}

// A stop asked while an attempt is on its way, after the wait before it ended by its timer: the
// uploader hears it as soon as the attempt is answered, instead of at the end of its next wait
// (which here never comes: the test doesn't move the time again). After a wait that ran out this
// Asio's channel refused the stop's plain try_send, and the flush's six-hour give-up then
// waited for the next back-off to end.
TEST(UploadChunks, AStopAskedAfterAWaitRanOutIsHeardAtTheNextWait) {
    UploadsEnv env;
    env.sign_in();
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> attempts{0};
    env.svc.on("POST", kChunks, [&](const Request&) {
        if (++attempts == 2) {
            arrived.set_value();
            // The limit only keeps a failed check from holding the service for good.
            released.wait_for(60s);
        }
        return Reply::json(503, {});
    });
    Uploads u(env);
    u.start(env);
    u.send(passage(0));
    // The first wait runs out; the second attempt is held on its way.
    ASSERT_TRUE(eventually([&] { return env.timers.due_in(1s); }));
    env.timers.move(1s);
    ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready);

    u.task.request_cancel();
    release.set_value();
    auto done = env.start(u.task.done.receive());
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the stop was not heard";
    EXPECT_EQ(done.get(), false);
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_FALSE(fs::exists(u.folder));
}

// The laptop is offline for five minutes of the program's time while the meeting goes on.
TEST(UploadChunks, ALongOutageDeliversEveryPassageOnceAndInOrder) {
    UploadsEnv env;
    env.sign_in();
    std::atomic<bool> back{false};
    std::mutex mutex;
    std::vector<std::string> taken;
    std::atomic<std::size_t> refused{0};
    env.svc.on("POST", kChunks, [&](const Request& r) {
        if (!back) {
            ++refused;
            return Reply::json(503, {{"title", "offline"}});
        }
        std::lock_guard g(mutex);
        taken.push_back(r.query);
        return Reply::json(201, json::object());
    });
    const auto taken_count = [&] {
        std::lock_guard g(mutex);
        return taken.size();
    };
    Uploads u(env);
    u.start(env);
    std::vector<std::string> expected;
    std::uint32_t seq[2] = {0, 0};
    const auto speak = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const int s = i % 2;
            auto c = passage(seq[s]++, s ? "them" : "me");
            expected.push_back(query_of(c));
            u.send(c);
        }
    };
    // The back-off while the service is away: 1, 2, 4, 8, 16 s, then 30 s until the wait in
    // which it comes back, five minutes after the first refusal (31 s + 9 x 30 s = 301 s).
    std::vector<std::chrono::seconds> schedule = {1s, 2s, 4s, 8s, 16s};
    schedule.resize(schedule.size() + 9, 30s);
    speak(10);
    std::chrono::seconds away{0};
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const auto wait = schedule[i];
        if (i + 1 == schedule.size()) {
            // The service is back during the last wait; the uploader still waits it out.
            ASSERT_TRUE(eventually([&] { return env.timers.due_in(wait); }));
            env.timers.move(300s - away);
            back = true;
            ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, wait - (300s - away)));
        } else {
            ASSERT_NO_FATAL_FAILURE(wait_runs_out(env, wait));
        }
        away += wait;
        if (i == 2) speak(10);  // spooled while the uploader waits
    }
    ASSERT_TRUE(eventually([&] { return taken_count() >= 1; }));
    speak(10);
    ASSERT_TRUE(u.finish(env));

    std::lock_guard g(mutex);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(u.sent->load(), 30u);
    EXPECT_EQ(u.pending->load(), 0u);
    EXPECT_EQ(refused.load(), schedule.size());
    EXPECT_TRUE(warnings(env).empty());
    EXPECT_FALSE(fs::exists(u.folder));
    // Not a wait more once the service was back.
    EXPECT_EQ(env.timers.waits(), in_ns(schedule));
}

}  // namespace
}  // namespace brisko::test
