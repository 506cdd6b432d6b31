// The pure half of a live speech-to-text stream: reading one answer of the service, the anchors
// that map the service's audio clock back to meeting time, and the grouping of final words into
// transcript segments. No Asio here, so the rules are tested without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/session.h"

namespace brisko {

// Samples per second of the audio sent to the service.
inline constexpr std::uint64_t kSttSampleRate = 16000;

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
    // "Soniox error {code}: {message}" when the service reports an error.
    std::optional<std::string> error;
    // Final words with a text, in the order sent; the others are dropped here.
    std::vector<SttWord> words;
    bool finished = false;
};

// Reads one text message of the service. Anything that is not a JSON object holds nothing.
SttAnswer parse_stt_answer(std::string_view text);

// Records where a frame of the pipeline's time `ms` lands on the service's clock, given the
// samples sent before it. A frame that continues the last stretch adds nothing.
void note_frame(AnchorTable& anchors, std::uint64_t samples_before, std::uint64_t ms);

// Groups final words into segments: one speaker, at most 30 s each.
class SegmentBuilder {
  public:
    // Applies one word; finished segments go to `batch`.
    void add(const SttWord& word, const AnchorTable& anchors, SegmentBatch& batch);
    // Moves the pending segment, trimmed, to `batch` (dropped when only white space is left).
    void complete(SegmentBatch& batch);
    void drop() { pending_.reset(); }
    const std::optional<TranscriptSegment>& pending() const { return pending_; }

  private:
    std::optional<TranscriptSegment> pending_;
};

}  // namespace brisko
