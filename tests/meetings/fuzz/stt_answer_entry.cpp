#include <cstdlib>

#include "entries.h"
#include "meetings/live_parse.h"

namespace brisko::test {

bool fuzz_stt_answer(std::string_view bytes) {
    const SttAnswer answer = parse_stt_answer(bytes);
    std::size_t text = 0;
    for (const auto& w : answer.words) text += w.text.size();
    if (answer.words.size() > kMaxWordsPerAnswer || text > kMaxTextPerAnswer) std::abort();

    // The words go through the segment rules twice over, as two answers would: once while the
    // audio moves on (the first anchor late in the meeting) and once while it stands still.
    const AnchorTable anchors = {{0, 5000}, {1000, 90'000}};
    SegmentBuilder builder;
    SegmentBatch batch;
    std::uint64_t audio_ms = 0;
    for (int round = 0; round < 2; ++round) {
        for (const auto& w : answer.words) {
            builder.add(w, anchors, audio_ms, batch);
            if (round == 0) audio_ms += 700;
            if (builder.pending() && builder.pending()->text.size() > kMaxSegmentBytes) {
                std::abort();
            }
        }
    }
    builder.complete(batch);
    for (const auto& s : batch) {
        if (s.text.empty() || s.text.size() > kMaxSegmentBytes) std::abort();
    }
    return !answer.words.empty() || answer.error || answer.finished;
}

}  // namespace brisko::test
