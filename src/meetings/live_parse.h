// The pure half of a live speech-to-text stream: reading one answer of the service, the anchors
// that map the service's audio clock back to meeting time, and the grouping of final words into
// transcript segments. No Asio here, so the rules are tested without a network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/session.h"

namespace brisko {

// Samples per second of the audio sent to the service.
inline constexpr std::uint64_t kSttSampleRate = 16000;

// The service's answers are a few words each; a larger one is no answer of it.
inline constexpr std::size_t kMaxSttAnswerBytes = 4 * 1024 * 1024;
// What one answer may add, whatever it holds: final words past either bound are dropped.
inline constexpr std::size_t kMaxWordsPerAnswer = 1024;
inline constexpr std::size_t kMaxTextPerAnswer = 16 * 1024;
// A segment ends at 30 s of speech. The service's times say how long it is; when they are
// missing or stand still, the audio sent since it began does. Its text is bounded too, so a
// peer that never moves its clock cannot grow one segment for ever.
inline constexpr std::uint64_t kLongestSegmentMs = 30'000;
inline constexpr std::size_t kMaxSegmentBytes = 16 * 1024;
// Speech gives a few dozen bytes of text a second. A stream keeps the words of at most this
// allowance plus this much per second of audio sent, so a peer that sends more than anyone
// could say, as fast as it can, still adds text only in step with the audio.
inline constexpr std::uint64_t kTextAllowanceBytes = 64 * 1024;
inline constexpr std::uint64_t kTextBytesPerAudioSecond = 1024;

// One final word (or piece of one) as the service sent it; times are on the service's clock,
// milliseconds of the audio it has received.
struct SttWord {
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> language;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool operator==(const SttWord&) const = default;
};

struct SttAnswer {
    // "Soniox error {code}: {message}" when the service reports an error, with its code.
    std::optional<std::string> error;
    std::uint64_t error_code = 0;
    // Final words with a text, in the order sent; the others are dropped here.
    std::vector<SttWord> words;
    bool finished = false;
};

// Whether a new connection may mend what the service answered with this status, as an
// `error_code` or as its refusal of the upgrade: a timeout, too many requests, or a fault of its
// own. Any other answer (a refused key, a bad request) would only come again.
bool stt_status_mendable(std::uint64_t status);
// The same for the code of a close the service sent while the audio went on: going away, a fault
// of its own, a restart or overload, a timeout, or no code at all. The others say the stream
// itself is at fault (a protocol or policy error, unsupported data, no authorisation).
bool stt_close_mendable(std::optional<std::uint16_t> code);

// The wait before the next try once `tries` tries in a row have failed, before the draw:
// doubling from 1 s up to a minute.
std::chrono::seconds stt_retry_base(unsigned tries);
// `base` (scaled for the clock in use) moved by up to a fifth either way by `draw`, from [0, 1],
// so streams that lost their connections together do not all come back together.
std::chrono::nanoseconds stt_retry_wait(std::chrono::nanoseconds base, double draw);

// Reads one text message of the service. Anything that is not a JSON object within the JSON
// limits holds nothing; final words past the bounds of one answer are dropped.
SttAnswer parse_stt_answer(std::string_view text);

// Records where a frame of the pipeline's time `ms` lands on the service's clock, given the
// samples sent before it. A frame that continues the last stretch adds nothing.
void note_frame(AnchorTable& anchors, std::uint64_t samples_before, std::uint64_t ms);

// Groups final words into segments: one speaker, at most 30 s and kMaxSegmentBytes each. Words
// past the stream's text allowance are dropped.
class SegmentBuilder {
  public:
    // Applies one word; finished segments go to `batch`. `audio_sent_ms` is the length of the
    // audio sent to the service so far.
    void add(const SttWord& word, const AnchorTable& anchors, std::uint64_t audio_sent_ms,
             SegmentBatch& batch);
    // Moves the pending segment, trimmed, to `batch` (dropped when only white space is left).
    void complete(SegmentBatch& batch);
    const std::optional<TranscriptSegment>& pending() const { return pending_; }

  private:
    std::optional<TranscriptSegment> pending_;
    std::uint64_t pending_audio_start_ = 0;  // audio sent when the pending segment began
    std::uint64_t kept_bytes_ = 0;           // text of every word taken so far
};

}  // namespace brisko
