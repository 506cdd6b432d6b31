// A meeting session and the tasks around it: the live speech-to-text streams and their segment
// uploads, the passage uploader behind the encrypted spool, the end of a meeting and the offline
// flush. Each road lives in a translation unit of its own (live_stream.cpp, segments.cpp,
// uploads.cpp, ending.cpp, session.cpp).
//
// A passage's way, which no call graph shows across the queues: the engine's thread (started by
// start_meeting_capture) sends a ChunkEvent down its channel; a forwarding thread moves it onto
// the session's queue; the session loop (record, on_event) makes it a WAV passage on the
// uploader's queue; the uploader (upload_chunks) keeps it in the encrypted spool and posts it to
// the service until taken. Live speech leaves the loop for run_stt_stream, its words for
// upload_segments.
#pragma once

#include <meeting_audio/events.h>
#include <meeting_audio/passages.h>
#include <meeting_audio/source.h>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/oneshot.h"
#include "core/queue.h"
#include "meetings/api.h"
#include "meetings/meetings.h"
#include "meetings/spool.h"

namespace brisko {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// ---- the session (session.cpp)

// Where a session's audio comes from: the person's devices on the default sound server, unless
// a test names others.
struct CaptureSetup {
    meeting_audio::AudioSource mic = meeting_audio::MicrophoneSource{};
    meeting_audio::AudioSource system = meeting_audio::SystemAudioSource{};
    std::string server;  // empty: the default sound server
};

// One run of note taking, from the start of notes to the meeting ended at the service or handed
// to the offline flush. Everything it does shows in the meetings state, the events, the service
// and the windows. `before_start` runs first in the engine's start, on the blocking pool: tests
// make the start fail there in ways no device can.
boost::asio::awaitable<void> run_meeting_session(std::shared_ptr<Meetings> m,
                                                 std::optional<CallApp> app,
                                                 CaptureSetup capture = {},
                                                 std::function<void()> before_start = {});
void end_session_with_error(Meetings& m, std::string text);

// One turn of the recording loop's wait, on the caller's strand: the stop, the next event (nullopt
// inside once the queue has closed), or both when both came together. Nothing taken is dropped.
struct LoopTurn {
    bool stop = false;
    std::optional<std::optional<meeting_audio::AudioEvent>> event;  // set when the queue answered
};
boost::asio::awaitable<LoopTurn> next_stop_or_event(
    Notify& stop, QueueReceiver<meeting_audio::AudioEvent>& events);
void set_session_finishing(Meetings& m);
// The 44-byte header and the samples as 16-bit PCM, in one buffer of exactly that size.
std::string wav_passage(std::span<const float> samples);
// The person's text for a microphone that could not be opened.
std::string microphone_failure_text(std::string_view error);
// The HUD's warning while a stream's capture device is away and being reopened.
std::string device_warning(meeting_audio::StreamKind stream);
// The meeting's warning once the device of `stream` was lost or is back: `shown` is the warning
// before, `away` which devices (by stream) are away now, `system_open` whether the meeting has
// the system audio at all. A device that is back takes away only the devices' warnings, and
// another device still away shows its own in their place. A microphone away while the system
// audio comes in says the notes hold the other side only.
std::optional<std::string> warning_after_device_change(std::optional<std::string> shown,
                                                       meeting_audio::StreamKind stream, bool lost,
                                                       const std::array<bool, 2>& away,
                                                       bool system_open);
// Whether the HUD's levels are due again: at least `every` since the last push.
bool levels_due(MonoTime last, MonoTime now, std::chrono::nanoseconds every);
// Whether levels in which nobody speaks (`quiet`) are worth a push, after a last push that was
// quiet or not. While nobody speaks the pill shows nothing of the levels (its bars lie still
// whatever they say): the first quiet push lays the bars down and clears the speakers' marks, and
// every later one would only wake the windows' pages ten times a second.
bool levels_news(bool quiet, bool quiet_sent);
// The person's text when notes end with passages still waiting offline.
std::string offline_text(std::uint64_t waiting);
// The session runner the app installs: spawns run_meeting_session on the core's runtime.
std::shared_ptr<SessionRunner> make_session_runner(CaptureSetup capture = {});

// ---- live speech-to-text (live_stream.cpp)

struct TranscriptSegment {
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> language;
    std::uint64_t start_ms = 0;  // meeting time
    std::uint64_t end_ms = 0;
    bool operator==(const TranscriptSegment&) const = default;
};
using SegmentBatch = std::vector<TranscriptSegment>;

struct SttSamples {
    std::vector<float> samples;  // 16 kHz mono
    std::uint64_t ms = 0;        // the frame's stream time
};
struct SttFinalize {};
struct SttEndOfAudio {};
using SttInput = std::variant<SttSamples, SttFinalize, SttEndOfAudio>;

// (stream_ms, meeting_ms) pairs, ascending in stream_ms.
using AnchorTable = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
std::uint64_t stream_to_meeting_ms(const AnchorTable& anchors, std::uint64_t t);

// The configuration message for the service: compact JSON, keys sorted.
std::string stt_config_message(const SttSession& session, const std::vector<std::string>& hints);

// Where a live stream's speech goes when its service can't take it: the meeting's passage
// uploader, counted in `pending` as the session counts its own passages. Without a queue there
// is nowhere to keep it (a stream run on its own).
struct PassageRoad {
    QueueSender<SpeechChunk> passages;
    Counter pending;
};

// What a live stream keeps of its speech as passages: the frames sent on the connection since
// the service's last final word, to hand over when the connection is lost before their words
// come back (past half a minute without words the oldest go at once), and the speech that no
// connection takes (while away, and after the transcript ended for good), cut as the passage
// mode cuts it, however short, numbered on across the meeting.
class KeptSpeech {
  public:
    KeptSpeech(meeting_audio::StreamKind kind, PassageRoad road);
    // Whether passages can still be handed; `given`: whether a road was given at all.
    bool has_road() const { return road_.has_value(); }
    bool given() const { return given_; }
    // Whether what is handed now is kept: the road is there and its uploader still runs.
    bool keeping() const { return road_ && !road_->passages.receiver_gone(); }
    // A frame sent on the connection, ending at `end_ms` of the connection's own clock. Past the
    // bound of what is held, the oldest frame held goes as a passage.
    void sent(const SttSamples& frame, std::uint64_t end_ms);
    // The service gave final words up to `end_ms` of the connection's clock.
    void heard_up_to(std::uint64_t end_ms);
    // The connection ended: when the service had not said it had sent everything, the frames
    // whose words may not have come back become passages.
    void connection_ended(bool all_heard);
    // A frame no connection takes now.
    void keep(const SttSamples& frame);
    // Ends the passage being cut: a connection is back, or the stream ends.
    void cut();
    // Cuts what is open and lets go of the passage road: nothing more will come this way.
    void close();
    std::uint64_t passages() const { return handed_; }
    std::size_t frames_held() const { return held_.size(); }

  private:
    void hand(std::optional<meeting_audio::ChunkEvent> chunk);

    meeting_audio::StreamKind kind_;
    std::optional<PassageRoad> road_;
    bool given_ = false;
    std::deque<std::pair<std::uint64_t, SttSamples>> held_;  // (end on the connection, frame)
    meeting_audio::ChunkBuilder builder_;
    std::optional<std::uint64_t> next_ms_;  // where the frame after the last kept one starts
    std::uint64_t handed_ = 0;
};

// One live stream: sends the speech, reads the final words back as segments for its uploader,
// and at the end posts the last, empty batch with the length of the audio sent. A failure
// leaves a warning; the session goes on. Speech the service can't take goes as passages on
// `road`, and a stream with a road takes its input to the end of the audio, whatever happens to
// its transcript.
boost::asio::awaitable<void> run_stt_stream(std::shared_ptr<Meetings> m, Uuid org, Uuid meeting,
                                            SttSession session, std::vector<std::string> hints,
                                            meeting_audio::StreamKind kind, Counter sent,
                                            QueueReceiver<SttInput> input,
                                            std::optional<SignInMark> sign_in = std::nullopt,
                                            PassageRoad road = {});

// ---- transcript segment uploads (segments.cpp)

std::string segments_body(const std::vector<TranscriptSegment>& segments, double audio_seconds,
                          std::uint32_t seq, std::string_view stream);
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> post_segments(
    std::shared_ptr<Core> core, Uuid org, Uuid meeting, std::string stream,
    std::vector<TranscriptSegment> segments, double audio_seconds, std::uint32_t seq,
    std::optional<SignInMark> sign_in = std::nullopt);
// Posts the batches in order with their sequence numbers and retries; returns the number the
// next batch would have had. With a sign-in given, nothing is sent once it has ended (each batch
// left is then given up at once).
boost::asio::awaitable<std::uint32_t> upload_segments(
    std::shared_ptr<Core> core, Uuid org, Uuid meeting, std::string stream,
    QueueReceiver<SegmentBatch> batches, Counter sent,
    std::optional<SignInMark> sign_in = std::nullopt);

// ---- passages: the spool and their uploader (uploads.cpp)

// The spool folder of a meeting, named by its id, so the next start can end the meeting at the
// service when this run is killed. A random name without one (tests).
std::expected<OfflineSpool, std::string> prepare_spool(const Core& core,
                                                       std::optional<Uuid> meeting = std::nullopt);
void set_meeting_warning(Meetings& m, std::string text);

// A spawned task that can be awaited once and asked to stop. `done` gets a value when the task
// has ended (true: by itself; false: stopped or failed); `request_cancel` asks it to stop at its
// next wait (an upload under way ends first, within its own time limit), from any thread.
struct TaskHandle {
    OneShotReceiver<bool> done;
    std::function<void()> request_cancel;
};

boost::asio::awaitable<void> upload_chunks(OfflineSpool spool, QueueReceiver<SpeechChunk> passages,
                                           std::shared_ptr<Meetings> m, Counter pending,
                                           Counter sent, Uuid org, Uuid meeting,
                                           std::chrono::milliseconds first_delay,
                                           std::chrono::milliseconds longest_delay);
// Spawns upload_chunks (1 s first delay, 30 s longest) on the core's runtime. It sends only
// while `sign_in` (by default the current one) lasts, and a sign-out stops it at once.
TaskHandle start_upload_chunks(OfflineSpool spool, QueueReceiver<SpeechChunk> passages,
                               std::shared_ptr<Meetings> m, Counter pending, Counter sent, Uuid org,
                               Uuid meeting, std::optional<SignInMark> sign_in = std::nullopt);

// ---- the end of a meeting (ending.cpp)

void close_window(Core& core, const std::string& label);
// Who ends a meeting, which decides what the person is shown.
enum class EndedBy {
    session,        // its own session: the HUD closes, the notes open, "Writing your notes…"
    offline_flush,  // the flush once the speech that waited offline is up: "Back online: …"
    hand_over,      // the flush after new notes took over with nothing offline: no notice
};

// Nothing is sent or shown once `sign_in` (by default the current one) has ended: the meeting's
// session is only cleared.
boost::asio::awaitable<void> end_meeting(std::shared_ptr<Meetings> m, Uuid org, Uuid meeting,
                                         std::string label, EndedBy by,
                                         std::optional<SignInMark> sign_in = std::nullopt);
// The meetings created and not yet ended (MeetingsData::open_meetings). A session asks before it
// creates a meeting: false while a sign-out ends the meetings of its sign-in. Each creation begun
// is answered once, with the meeting when one was created.
bool begin_meeting_creation(Meetings& m, SignInMark sign_in);
void meeting_creation_answered(Meetings& m, std::optional<OpenMeeting> created);
// Claims the end (or the deletion) of `meeting` for its session or flush: false when a sign-out
// has ended it. A meeting not on the list is claimed.
bool claim_meeting_end(Meetings& m, const Uuid& meeting);
// Takes `meeting` off the list: ended, deleted, or no longer anyone's to end.
void forget_open_meeting(Meetings& m, const Uuid& meeting);
// Whether the notes now running are another meeting's than `meeting` (also notes still
// starting): what an earlier meeting's tasks report must not show in their HUD.
// Called with the meetings lock held.
bool another_meeting_runs(const MeetingsData& d, const Uuid& meeting);

// `by` is one of the flush's two.
boost::asio::awaitable<void> flush_offline_meeting(
    std::shared_ptr<Meetings> m, TaskHandle uploader, Uuid org, Uuid meeting, std::string label,
    EndedBy by, std::optional<SignInMark> sign_in = std::nullopt);

}  // namespace brisko
