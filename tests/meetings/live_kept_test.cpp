// Live meetings whose speech-to-text service can't take all the speech, on paced spoken files for
// both streams: a peer that closes every connection, one that answers each with an error after
// some final words, one that is gone for a while and comes back, errors that end the transcript
// at the start or mid-meeting, an address never reachable, and a meeting stopped while a stream
// is away. The peer answers as the real service does: final words with times on the
// connection's audio clock while speech goes on and at each pause, then "<fin>". Whatever happens,
// every stretch of speech played reaches the service as a segment or a passage, on one meeting
// clock, and the meeting ends once. The streams' back-offs run on manual time, each run out as soon
// as it is armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_env.h"
#include "manual_timers.h"
#include "meetings/session.h"
#include "spoken_files.h"
#include "testing/log_capture.h"
#include "wav_fields.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
namespace ma = meeting_audio;
using fake::FakeStt;
using fake::SttScript;
using fake::SttStep;
using nlohmann::json;

constexpr int kEvery = 6;   // seconds from one sentence of a stream to its next
constexpr int kTotal = 36;  // seconds of each file
constexpr float kSpeed = 4.0f;
constexpr std::uint64_t kFrameMs = 16;

// Which 16-ms frames of a 16 kHz mono WAV file are loud enough to be speech.
std::vector<bool> loud_frames(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto data = bytes.find("data");
    EXPECT_NE(data, std::string::npos);
    EXPECT_EQ(audio_test::u32_at(bytes, 24), 16000u);
    std::vector<bool> out;
    for (std::size_t at = data + 8; at + 2 * 256 <= bytes.size(); at += 2 * 256) {
        double sum = 0;
        for (std::size_t i = 0; i < 256; ++i) {
            const double x =
                static_cast<std::int16_t>(audio_test::u16_at(bytes, at + 2 * i)) / 32768.0;
            sum += x * x;
        }
        out.push_back(sum / 256 > 0.02 * 0.02);
    }
    return out;
}

struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// What reached the service of one stream: its passages (in upload order) and its segments.
struct Delivered {
    std::vector<std::uint32_t> seqs;
    std::vector<Span> passages;
    std::vector<Span> segments;
};

Delivered delivered(const fake::FakeMeeting& m, const std::string& stream) {
    Delivered out;
    for (std::size_t i = 0; i < m.chunk_queries.size(); ++i) {
        std::map<std::string, std::string> q;
        std::string query = m.chunk_queries[i];
        for (std::size_t at = 0; at <= query.size();) {
            const auto amp = std::min(query.find('&', at), query.size());
            const auto pair = query.substr(at, amp - at);
            const auto eq = pair.find('=');
            q[pair.substr(0, eq)] = pair.substr(eq + 1);
            at = amp + 1;
        }
        if (q["stream"] != stream) continue;
        out.seqs.push_back(static_cast<std::uint32_t>(std::stoul(q["seq"])));
        const std::uint64_t start = std::stoull(q["start_ms"]);
        // 44 header bytes, then 32 bytes a millisecond.
        out.passages.push_back({start, start + (m.chunk_sizes[i] - 44) / 32});
    }
    for (const auto& post : m.segments) {
        if (post["stream"] != stream) continue;
        for (const auto& s : post["segments"])
            out.segments.push_back({s["start_ms"].get<std::uint64_t>(), s["end_ms"]});
    }
    return out;
}

// The share of the loud frames of `loud` covered by a passage or segment, at the stream-time
// offset (the moment the file began) that covers most. A file begins as its source starts, a
// moment after the capture does; read at `kSpeed` times real time, a source a quarter of a second
// late on a loaded machine begins its file a second into the stream. A second of real time is
// allowed for.
struct Coverage {
    double share = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> missed;  // file times (ms) of the frames left uncovered
};

Coverage coverage(const std::vector<bool>& loud, const Delivered& d,
                  std::uint64_t up_to_ms = UINT64_MAX) {
    std::vector<bool> on;
    const auto mark = [&](const Span& s) {
        if (on.size() < s.end) on.resize(s.end, false);
        for (auto t = s.start; t < s.end; ++t) on[t] = true;
    };
    for (const auto& s : d.passages) mark(s);
    for (const auto& s : d.segments) mark(s);
    Coverage best;
    best.share = -1;
    for (std::uint64_t offset = 0; offset <= 1000 * kSpeed; offset += 4) {
        std::size_t total = 0;
        std::vector<std::uint64_t> missed;
        for (std::size_t f = 0; f < loud.size(); ++f) {
            if (!loud[f] || f * kFrameMs + offset > up_to_ms) continue;
            ++total;
            const auto mid = f * kFrameMs + kFrameMs / 2 + offset;
            if (mid >= on.size() || !on[mid]) missed.push_back(f * kFrameMs);
        }
        const double share = total == 0 ? 1.0 : 1.0 - double(missed.size()) / double(total);
        if (share > best.share) best = {share, offset, std::move(missed)};
    }
    return best;
}

// Runs out every back-off wait of the live streams as soon as it is armed, while the meeting
// records; the other waits (keepalive ticks, the finish's limits, the uploads' retries) are whole
// milliseconds, a back-off is drawn to the nanosecond.
class BackoffPump {
  public:
    BackoffPump(ManualTimers& timers, std::shared_ptr<Meetings> m)
        : thread_([this, &timers, m](std::stop_token stop) {
              std::size_t seen = 0;
              while (!stop.stop_requested()) {
                  std::this_thread::sleep_for(10ms);
                  {
                      auto d = m->data.lock();
                      if (!d->session || d->session->phase != SessionPhase::recording) continue;
                  }
                  const auto waits = timers.waits();
                  for (; seen < waits.size(); ++seen) {
                      if (waits[seen].count() % 1'000'000 == 0) continue;
                      timers.move(waits[seen]);
                  }
              }
          }) {}

  private:
    std::jthread thread_;
};

struct Case {
    std::string name;
    // The scripts of the connections in turn (the last repeats), and the session's address.
    std::vector<SttScript> scripts;
    bool unreachable = false;
    // Whether each stream makes its last, empty post with the audio length: not when its
    // transcript had ended (or was away) at the end; none: either, as the timing falls.
    std::optional<bool> final_post = true;
    // Once each stream has had this many passages taken, the peer answers again (`back`) or
    // the person stops the meeting (`stop`); 0: neither.
    std::size_t passages_before = 0;
    bool back = false;
    bool stop = false;
};

SttScript answering() {
    SttScript s;
    s.words_on_finalize = true;
    s.words_every = 50;  // 0.8 s
    return s;
}
SttScript with(SttScript s, std::function<void(SttScript&)> change) {
    change(s);
    return s;
}
SttScript refusing(unsigned status) {
    return with(answering(), [status](SttScript& s) {
        s.api_key = "refused";
        s.refuse_status = status;
    });
}

class LiveKept : public ::testing::TestWithParam<Case> {};

TEST_P(LiveKept, EveryStretchOfSpeechReachesTheServiceAsASegmentOrAPassage) {
    const Case& c = GetParam();
    ManualTimers timers;  // before the meeting arms a timer
    MeetingsEnv env({.speed = 1});
    env.sign_in_for_meetings();
    FakeStt stt;
    use_live_notes(env, stt);
    if (c.unreachable) {
        // Nothing listens on port 1: every connection is refused.
        auto session = stt_session_answer(stt);
        session["ws_url"] = "wss://127.0.0.1:1/x";
        env.svc.set_stt_session(session);
    }
    stt.set_scripts(c.scripts);
    // The program's log while the meeting runs (the test's own words go out after it).
    std::optional<LogCapture> log(std::in_place);

    CaptureSetup capture;
    ASSERT_NO_FATAL_FAILURE(paced_meeting(env.dir.path(), kEvery, kTotal, kSpeed, capture));
    const std::map<std::string, std::vector<bool>> loud = {
        {"me", loud_frames(env.dir.path() / "me.wav")},
        {"them", loud_frames(env.dir.path() / "them.wav")}};

    BackoffPump pump(timers, env.m);
    auto meeting = env.start(run_meeting_session(env.m, std::nullopt, capture));
    bool turned = true;
    if (c.passages_before > 0) {
        turned = env.svc.wait_for(
            [&] {
                const auto ms = env.svc.meetings();
                if (ms.empty()) return false;
                for (const std::string stream : {"me", "them"})
                    if (delivered(ms[0], stream).passages.size() < c.passages_before) return false;
                return true;
            },
            60s);
        if (c.back) stt.set_script(answering());
        if (c.stop) stop_taking_notes(*env.m);
    }
    const auto ended = meeting.wait_for(120s);
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(turned) << "passages while away";
    ASSERT_EQ(ended, std::future_status::ready)
        << "waits still armed: " << describe_waits(timers.pending())
        << "\nconnections: " << describe_connections(stt.connections()) << "\nlog:\n"
        << text;
    meeting.get();

    // The meeting ended once, as a meeting in which nothing waits offline.
    EXPECT_EQ(env.m->data.lock()->error, std::nullopt);
    const auto meetings = env.svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const auto& m = meetings[0];
    EXPECT_TRUE(m.ended);
    EXPECT_EQ(env.svc.count("POST", meetings_path() + "/" + m.id + "/end"), 1u);

    for (const std::string stream : {"me", "them"}) {
        SCOPED_TRACE(stream);
        const Delivered d = delivered(m, stream);
        // The passages of the stream numbered from 0 without a gap, in time order.
        for (std::size_t i = 0; i < d.seqs.size(); ++i) EXPECT_EQ(d.seqs[i], i);
        for (std::size_t i = 1; i < d.passages.size(); ++i)
            EXPECT_LE(d.passages[i - 1].start, d.passages[i].start);
        for (const auto& s : d.segments) EXPECT_LE(s.start, s.end);
        EXPECT_FALSE(d.passages.empty()) << "the speech the service could not take";
        // Every stretch of speech played, on one clock for segments and passages; a meeting
        // stopped early is measured up to its last delivered speech.
        std::uint64_t last = 0;
        for (const auto& s : d.passages) last = std::max(last, s.end);
        for (const auto& s : d.segments) last = std::max(last, s.end);
        const auto cov = coverage(loud.at(stream), d, c.stop ? last : UINT64_MAX);
        EXPECT_GE(cov.share, 0.97)
            << "offset " << cov.offset << " ms, missed from " << testing::PrintToString(cov.missed);
        if (c.stop) {
            // The speech after the stream went away up to the stop went as passages.
            std::uint64_t last_passage = 0;
            for (const auto& s : d.passages) last_passage = std::max(last_passage, s.end);
            EXPECT_EQ(last_passage, last);
        }
        // The log says how many passages the stream kept.
        const std::string line = "live speech kept as passages";
        const auto at = text.find(line + " stream=\"" + stream + "\"");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find("passages=" + std::to_string(d.passages.size()), at), std::string::npos)
            << text.substr(at, 120);
        // The last, empty batch with the audio length, unless the transcript ended for good.
        const bool final_post = std::ranges::any_of(m.segments, [&](const json& p) {
            return p["stream"] == stream && p["segments"].empty();
        });
        if (c.final_post) {
            EXPECT_EQ(final_post, *c.final_post);
        }
    }
    // A transcript that stopped said that its audio is kept (each stream's news a line of the
    // warning, named when both have some).
    for (const auto& e : env.shell.events("meeting-changed")) {
        const json w = json::parse(e)["warning"];
        if (!w.is_string()) continue;
        std::istringstream lines(w.get<std::string>());
        for (std::string line; std::getline(lines, line);) {
            if (!line.contains("ive transcript stopped")) continue;
            EXPECT_TRUE(line.starts_with("Live transcript stopped; audio kept: ") ||
                        line.contains(": live transcript stopped; audio kept: "))
                << w;
        }
    }
    // Nothing was left waiting in the spool.
    const auto spool = env.dir.path() / "meeting-spool";
    EXPECT_TRUE(!fs::exists(spool) || fs::is_empty(spool));
}

const SttScript kCloseEach =
    with(answering(), [](SttScript& s) { s.after_frame[40] = {SttStep::close(1011)}; });
// Some final words, a segment still being built, then the error.
SttScript error_after_words(std::int64_t code) {
    return with(answering(), [code](SttScript& s) {
        s.after_frame[70] = {SttStep::send(FakeStt::error(code, "Something went wrong."))};
    });
}
const SttScript kDropFirst =
    with(answering(), [](SttScript& s) { s.after_frame[80] = {SttStep::drop()}; });

INSTANTIATE_TEST_SUITE_P(
    Faults, LiveKept,
    ::testing::Values(
        Case{.name = "PeerClosesEveryConnection", .scripts = {kCloseEach}, .final_post = {}},
        Case{.name = "ErrorAfterFinalWordsOnEveryConnection",
             .scripts = {error_after_words(503)},
             .final_post = {}},
        Case{.name = "ErrorForGoodAfterFinalWords",
             .scripts = {error_after_words(400)},
             .final_post = false},
        // Away for three of each stream's sentences, some 20 s of the meeting.
        Case{.name = "PeerGoneForAWhileThenBack",
             .scripts = {kDropFirst, refusing(503)},
             .passages_before = 3,
             .back = true},
        Case{.name = "PermanentErrorAtTheStart",
             .scripts = {with(answering(),
                              [](SttScript& s) {
                                  s.after_config = {
                                      SttStep::send(FakeStt::error(401, "Invalid API key."))};
                              })},
             .final_post = false},
        Case{.name = "PermanentErrorMidMeeting",
             .scripts = {with(answering(),
                              [](SttScript& s) {
                                  s.after_frame[80] = {
                                      SttStep::send(FakeStt::error(401, "Invalid API key."))};
                              })},
             .final_post = false},
        Case{.name = "UpgradeRefusedForGood", .scripts = {refusing(401)}, .final_post = false},
        Case{.name = "AddressNeverReachable",
             .scripts = {answering()},
             .unreachable = true,
             .final_post = false},
        Case{.name = "StoppedWhileAway",
             .scripts = {kDropFirst, refusing(503)},
             .final_post = false,
             .passages_before = 1,
             .stop = true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace brisko::test
