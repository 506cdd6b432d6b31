// Transcript segments to the service, in order, with retries.
#include "meetings/session.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "auth/session.h"
#include "base/json.h"
#include "core/core.h"
#include "core/program_timer.h"

namespace brisko {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Each batch gets at most five posts, whatever mix of Transient and Unauthorized answers it meets
// before it is given up.
constexpr int kAttempts = 5;

// 1, 2, 4, 8 and 16 s after attempts 0 to 4.
std::chrono::seconds retry_wait(int attempt) {
    // The shift is capped at 4, so a later attempt would still wait 16 s and the shift never grows
    // past a small power of two.
    return std::chrono::seconds(1 << std::min(attempt, 4));
}

// An absent value becomes JSON null, not a missing key, so every segment carries all five members.
json optional_text(const std::optional<std::string>& v) {
    return v ? json_str_value(*v) : json(nullptr);
}

json segments_json(const std::vector<TranscriptSegment>& segments, double audio_seconds,
                   std::uint32_t seq, std::string_view stream) {
    json list = json::array();
    for (const auto& s : segments) {
        list.push_back(json{{"end_ms", s.end_ms},
                            {"language", optional_text(s.language)},
                            {"speaker", optional_text(s.speaker)},
                            {"start_ms", s.start_ms},
                            {"text", json_str_value(s.text)}});
    }
    // NaN or an infinity becomes null, since JSON has no number for them.
    return json{{"audio_seconds", std::isfinite(audio_seconds) ? json(audio_seconds) : json()},
                {"segments", std::move(list)},
                {"seq", seq},
                {"stream", json_str_value(stream)}};
}

}  // namespace

// The same body post_segments sends, as compact text.
std::string segments_body(const std::vector<TranscriptSegment>& segments, double audio_seconds,
                          std::uint32_t seq, std::string_view stream) {
    return dump_compact(segments_json(segments, audio_seconds, seq, stream));
}

asio::awaitable<std::expected<nlohmann::json, ApiError>> post_segments(
    std::shared_ptr<Core> core, Uuid org, Uuid meeting, std::string stream,
    std::vector<TranscriptSegment> segments, double audio_seconds, std::uint32_t seq,
    std::optional<SignInMark> sign_in) {
    auto req =
        json_request("POST", org_url(*core, org, "/meetings/" + meeting.to_string() + "/segments"),
                     segments_json(segments, audio_seconds, seq, stream));
    co_return co_await send_authorized(std::move(core), std::move(req), sign_in);
}

asio::awaitable<std::uint32_t> upload_segments(std::shared_ptr<Core> core, Uuid org, Uuid meeting,
                                               std::string stream,
                                               QueueReceiver<SegmentBatch> batches, Counter sent,
                                               std::optional<SignInMark> sign_in) {
    ProgramTimer wait(co_await asio::this_coro::executor);
    std::uint32_t seq = 0;
    // An empty batch means the queue has closed and drained; the loop ends and the count is
    // returned.
    while (auto batch = co_await batches.receive()) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            auto answer =
                co_await post_segments(core, org, meeting, stream, *batch, 0.0, seq, sign_in);
            if (answer) break;
            const auto kind = answer.error().kind;
            if (kind == ApiError::Kind::Transient) {
                // The wait runs on the program's timer and is scaled by Core: attempt 2, for
                // instance, waits a scaled 4 s before the third post.
                wait.expires_after(core->scaled(retry_wait(attempt)));
                co_await wait.async_wait(asio::use_awaitable);
                continue;
            }
            if (kind == ApiError::Kind::Unauthorized) {
                // A failed refresh shows in the next attempt, which then fails the same way.
                if (attempt + 1 < kAttempts) (void)co_await refresh_session(core);
                continue;
            }
            break;  // Conflict or Refused: the service will not take this batch.
        }
        // Done or given up, the number is spent: the service sees a gap for a lost batch.
        ++seq;
        sent->fetch_add(1);
    }
    // The number of batches taken, which is also the next unused seq.
    co_return seq;
}

}  // namespace brisko
