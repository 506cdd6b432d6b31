// What the audio pipeline tells the meeting session.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace meeting_audio {

enum class StreamKind : std::uint8_t { Microphone = 0, SystemAudio = 1 };

// "me" for the microphone, "them" for the system audio.
std::string_view stream_name(StreamKind kind);

struct ChunkEvent {
    std::vector<float> samples;  // 16 kHz mono
    std::uint64_t start_ms = 0;
    std::uint64_t speech_ms = 0;
    std::uint32_t seq = 0;
    StreamKind stream = StreamKind::Microphone;
};
struct AudioFrameEvent {
    std::vector<float> samples;  // one 256-sample frame
    std::uint64_t ms = 0;
    StreamKind stream = StreamKind::Microphone;
};
struct PauseEvent {
    std::uint64_t ms = 0;
    StreamKind stream = StreamKind::Microphone;
};
struct LevelsEvent {
    float me = 0.0f;
    float them = 0.0f;
    bool me_speaking = false;
    bool them_speaking = false;
};
struct NoticeEvent {
    std::string text;
    // The system audio could not be opened: the meeting goes on with the microphone alone.
    bool mic_only = false;
};
// A stream's capture device stopped and is being reopened (`lost`), or runs again. Sent by the
// starter for its capture sources, never by the pipeline; the stream's times go on meanwhile.
struct DeviceEvent {
    StreamKind stream = StreamKind::Microphone;
    bool lost = false;
    std::string error;  // why it stopped; empty when it is back
};
struct FinishedEvent {};

using AudioEvent = std::variant<ChunkEvent, AudioFrameEvent, PauseEvent, LevelsEvent, NoticeEvent,
                                DeviceEvent, FinishedEvent>;

// 16-bit little-endian PCM: clamp to [-1, 1], times 32767, halves away from zero.
std::vector<std::uint8_t> to_pcm_s16le(std::span<const float> samples);

}  // namespace meeting_audio
