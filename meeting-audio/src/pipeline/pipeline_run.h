// The pipeline's state between passes, so a pass can be run (and tested) one at a time.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "aec/echo_canceller.h"
#include "meeting_audio/pipeline.h"
#include "pipeline/stream_state.h"

namespace meeting_audio {

class PipelineRun {
  public:
    explicit PipelineRun(PipelineInputs inputs);

    // One pass; false when the loop is over (stopped, or both streams gone).
    bool pass();
    // Flushes both streams and sends Finished.
    void finish();

    StreamState mic;
    StreamState system;
    // System frames waiting to be the far end, the first at stream time `far_start` (samples);
    // they follow each other without gaps.
    std::deque<Frame> far_frames;
    std::uint64_t far_start = 0;
    std::optional<EchoCanceller> canceller;

  private:
    // The far-end frame at stream time `at`, or silence when the far end has none there.
    Frame far_frame_at(std::uint64_t at);

    PipelineInputs in_;
    std::shared_ptr<Clock> clock_;
    // Rung by both capture channels.
    std::shared_ptr<Doorbell> bell_ = std::make_shared<Doorbell>();
    bool system_at_start_ = false;
    std::chrono::nanoseconds start_{};
    std::chrono::nanoseconds last_levels_{};
};

}  // namespace meeting_audio
