// One meeting session: the start (HUD, meeting, mode, spool, capture), the recording loop that
// turns the engine's events into their effects, and the finish with its bounded waits.
#include "meetings/session.h"

#include <meeting_audio/pipeline.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <exception>
#include <thread>

#include "core/async.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/windows.h"
#include "meetings/log_target.h"

namespace brisko {

namespace asio = boost::asio;
namespace ma = meeting_audio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kLevelsEvery = 90ms;
// How long the finish waits for the passage uploader, then for each live stream.
constexpr auto kUploaderWait = 120s;
constexpr auto kStreamWait = 30s;
constexpr std::uint64_t kEchoTaps = 2048;
constexpr std::uint32_t kSampleRate = 16000;

// A running audio engine: its thread and its stop flag. The session stops it on the blocking
// pool (`stop_engine`); a handle dropped before that, such as a queued stop that the runtime's
// end threw away, stops and joins its engine on the way out instead of ending the process.
struct PipelineHandle {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;

    PipelineHandle() = default;
    PipelineHandle(std::thread t, std::shared_ptr<std::atomic<bool>> s)
        : thread(std::move(t)), stop(std::move(s)) {}
    PipelineHandle(PipelineHandle&&) noexcept = default;
    PipelineHandle& operator=(PipelineHandle&& other) noexcept {
        if (this != &other) {
            stop_and_wait();
            thread = std::move(other.thread);
            stop = std::move(other.stop);
        }
        return *this;
    }
    ~PipelineHandle() { stop_and_wait(); }

    // Joins threads: called on the blocking pool, or from the destructor's last resort.
    void stop_and_wait() {
        if (stop) stop->store(true, std::memory_order_release);
        if (thread.joinable()) thread.join();
    }
};

using CaptureResult = std::expected<PipelineHandle, std::string>;

// A stream's place among the devices away: always one of the two, whatever the kind's value.
std::size_t away_slot(ma::StreamKind stream) {
    return stream == ma::StreamKind::Microphone ? 0 : 1;
}

// A source's word that its device stopped or is back goes to the session beside the engine's
// events: the source reopens the device itself and the meeting's streams go on meanwhile.
ma::CaptureOptions with_device_events(ma::CaptureOptions options,
                                      const ma::Sender<ma::AudioEvent>& events,
                                      ma::StreamKind stream) {
    options.on_device_change = [events, stream](const ma::DeviceChange& change) {
        events.send(ma::DeviceEvent{stream, change.lost, change.error});
    };
    return options;
}

// Opens both sources and starts the pipeline thread. Blocks (a device may take seconds to start).
CaptureResult start_meeting_capture(const ma::PipelineConfig& config, const std::string& server,
                                    ma::Sender<ma::AudioEvent> events) {
    ma::CaptureOptions options;
    options.server = server;
    ma::PipelineInputs inputs;
    // What the microphone captures while the system audio opens keeps its place in time.
    inputs.capture_start = ma::system_clock()->now();

    auto [mic_tx, mic_rx] = ma::make_channel<ma::CaptureChunk>();
    auto mic =
        ma::open_capture_source(config.mic, std::move(mic_tx),
                                with_device_events(options, events, ma::StreamKind::Microphone));
    if (!mic) return std::unexpected(mic.error());
    inputs.mic_receiver = std::move(mic_rx);
    inputs.mic_capture = std::move(*mic);

    auto [system_tx, system_rx] = ma::make_channel<ma::CaptureChunk>();
    auto system =
        ma::open_capture_source(config.system, std::move(system_tx),
                                with_device_events(options, events, ma::StreamKind::SystemAudio));
    if (system) {
        inputs.system_receiver = std::move(system_rx);
        inputs.system_capture = std::move(*system);
    } else {
        // Sent before the pipeline starts, so it is the first event the session sees.
        events.send(ma::NoticeEvent{.text = "Only your microphone is being used: " + system.error(),
                                    .mic_only = true});
    }

    auto stop = std::make_shared<std::atomic<bool>>(false);
    inputs.events = std::move(events);
    inputs.config = config;
    inputs.stop = stop;
    auto thread = ma::spawn_pipeline(std::move(inputs));
    if (!thread) return std::unexpected(thread.error());
    return PipelineHandle{std::move(*thread), std::move(stop)};
}

// The capture start as a job for the blocking pool. Built outside any coroutine (g++ 12 rule,
// README).
auto capture_job(ma::PipelineConfig config, std::string server, std::function<void()> first,
                 ma::Sender<ma::AudioEvent> tx) {
    return [config = std::move(config), server = std::move(server), first = std::move(first),
            tx = std::move(tx)]() mutable {
        if (first) first();
        return start_meeting_capture(config, server, std::move(tx));
    };
}

// Moves the engine's events to the session's queue until either side is gone.
void forward_audio_events(ma::Receiver<ma::AudioEvent> from, QueueSender<ma::AudioEvent> to) {
    ma::AudioEvent event;
    while (from.recv(event) == ma::RecvStatus::Value) {
        if (!to.send(std::move(event))) break;
    }
}

// Stops the engine off the async threads; nothing waits for it.
void stop_engine(Core& core, PipelineHandle handle) {
    auto job = [h = std::make_shared<PipelineHandle>(std::move(handle))] { h->stop_and_wait(); };
    asio::post(core.runtime->blocking_pool(), std::move(job));
}

void open_hud(Core& core) {
    if (!core.shell) return;
    core.shell->open_window(hud_window_spec(), [](bool shown) {
        if (!shown) log::warn(kMeetingsLog, "couldn't open a meeting window");
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

struct LiveStream {
    QueueSender<SttInput> input;
    ma::StreamKind stream = ma::StreamKind::Microphone;
    OneShotReceiver<bool> task;
};

// Everything the session task keeps for itself while it records.
struct Run {
    std::shared_ptr<Meetings> m;
    std::optional<CallApp> app;
    Uuid org;
    Uuid meeting;
    bool realtime = false;
    Counter pending;
    SignInMark sign_in = 0;
    std::shared_ptr<Notify> stop;
    std::shared_ptr<Notify> hand_off;
    std::optional<PipelineHandle> pipeline;
    QueueReceiver<ma::AudioEvent> events;
    QueueSender<SpeechChunk> passages;
    TaskHandle uploader;
    std::vector<LiveStream> live;
    MonoTime last_levels{};
    // Whether the last meeting-levels said that nobody speaks.
    bool quiet_sent = false;
    // Which capture devices (by stream) are away and being reopened.
    std::array<bool, 2> devices_away{};
};

LiveStream* live_stream_for(Run& run, ma::StreamKind kind) {
    for (auto& s : run.live)
        if (s.stream == kind) return &s;
    return nullptr;
}

void on_levels(Run& run, const ma::LevelsEvent& e) {
    Meetings& m = *run.m;
    const MeetingLevels levels{e.me, e.them, e.me_speaking, e.them_speaking};
    m.data.lock()->levels = levels;
    const MonoTime now = ProgramClock::now();
    if (!levels_due(run.last_levels, now, m.core().scaled(kLevelsEvery))) return;
    const bool quiet = !levels.me_speaking && !levels.them_speaking;
    if (!levels_news(quiet, run.quiet_sent)) return;
    run.last_levels = now;
    run.quiet_sent = quiet;
    if (!m.core().shell) return;
    std::string payload = "{\"me\":" + level_json(levels.me) +
                          ",\"them\":" + level_json(levels.them) +
                          ",\"me_speaking\":" + (levels.me_speaking ? "true" : "false") +
                          ",\"them_speaking\":" + (levels.them_speaking ? "true" : "false") + "}";
    // Only the HUD shows levels: other windows would only be woken to throw them away.
    m.core().shell->emit("meeting-levels", std::move(payload), kHudWindow);
}

void on_notice(Run& run, ma::NoticeEvent notice) {
    {
        auto d = run.m->data.lock();
        if (notice.mic_only && d->session) d->session->mic_only = true;
        d->warning = std::move(notice.text);
    }
    emit_meeting_changed(*run.m);
}

void on_device(Run& run, const ma::DeviceEvent& e) {
    const std::string name(ma::stream_name(e.stream));
    if (e.lost) {
        log::warn(kMeetingsLog, "audio device stopped; reconnecting",
                  {{"stream", name}, {"error", e.error}});
    } else {
        log::info(kMeetingsLog, "audio device back", {{"stream", name}});
    }
    {
        auto d = run.m->data.lock();
        run.devices_away[away_slot(e.stream)] = e.lost;
        const bool system_open = !(d->session && d->session->mic_only);
        d->warning = warning_after_device_change(std::move(d->warning), e.stream, e.lost,
                                                 run.devices_away, system_open);
    }
    emit_meeting_changed(*run.m);
}

// One event of the engine; false once the engine has said it is done.
bool on_event(Run& run, ma::AudioEvent event) {
    return std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ma::ChunkEvent>) {
                run.pending->fetch_add(1);
                // An uploader that has already ended drops the passage.
                run.passages.send(SpeechChunk{std::string(ma::stream_name(e.stream)), e.seq,
                                              e.start_ms, wav_passage(e.samples)});
            } else if constexpr (std::is_same_v<T, ma::AudioFrameEvent>) {
                if (auto* s = live_stream_for(run, e.stream))
                    s->input.send(SttSamples{std::move(e.samples), e.ms});
            } else if constexpr (std::is_same_v<T, ma::PauseEvent>) {
                if (auto* s = live_stream_for(run, e.stream)) s->input.send(SttFinalize{});
            } else if constexpr (std::is_same_v<T, ma::LevelsEvent>) {
                on_levels(run, e);
            } else if constexpr (std::is_same_v<T, ma::NoticeEvent>) {
                on_notice(run, std::move(e));
            } else if constexpr (std::is_same_v<T, ma::DeviceEvent>) {
                on_device(run, e);
            } else {
                return false;
            }
            return true;
        },
        event);
}

// The recording loop: until the engine has finished (after a stop, or by itself).
asio::awaitable<void> record(Run& run) {
    Core& core = run.m->core();
    for (;;) {
        std::optional<std::optional<ma::AudioEvent>> event;
        if (run.pipeline) {
            LoopTurn turn = co_await next_stop_or_event(*run.stop, run.events);
            if (turn.stop) {
                set_session_finishing(*run.m);
                // The engine flushes both streams and ends with Finished, which the loop reads.
                stop_engine(core, std::move(*std::exchange(run.pipeline, std::nullopt)));
            }
            event = std::move(turn.event);
            if (!event) continue;
        } else {
            event = co_await run.events.receive();
        }
        if (!*event || !on_event(run, std::move(**event))) break;
    }
    // The capture ended without a stop: the engine still holds its threads.
    if (run.pipeline) stop_engine(core, std::move(*std::exchange(run.pipeline, std::nullopt)));
}

// After a sign-out the notes end without a word: no offline text, no flush, no window. The
// uploader was stopped by the sign-out and its spool deleted; the rest is only cleared.
void end_signed_out(Meetings& m) {
    {
        auto d = m.data.lock();
        d->session.reset();
        d->levels = MeetingLevels{};
    }
    close_window(m.core(), kHudWindow);
    emit_meeting_changed(m);
}

// A wait of the finish, cut short when new notes take over: nullopt then, else whether the task
// ended within the limit.
asio::awaitable<std::optional<bool>> ended_or_handed_off(OneShotReceiver<bool>& done,
                                                         std::chrono::nanoseconds limit,
                                                         Notify& hand_off) {
    auto first = co_await (ended_within(done, limit) || hand_off.wait());
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(first);
}

// The uploader's end, then each live stream's within its own limit, as the finish would have
// waited for them; sent as one end for the flush.
asio::awaitable<void> uploads_then_streams(OneShotReceiver<bool> uploader,
                                           std::vector<OneShotReceiver<bool>> streams,
                                           std::chrono::nanoseconds stream_limit,
                                           OneShotSender<bool> done) {
    const std::optional<bool> ended = co_await uploader.receive();
    for (auto& s : streams) co_await ended_within(s, stream_limit);
    done.send(ended.value_or(false));
}

// What the flush waits for once new notes took over: the uploader, and the live streams not yet
// done, whose last words must reach the meeting before it ends.
TaskHandle uploads_left(Core& core, TaskHandle uploader, std::vector<LiveStream>& live,
                        std::size_t streams_done) {
    if (streams_done >= live.size()) return uploader;
    std::vector<OneShotReceiver<bool>> streams;
    for (std::size_t i = streams_done; i < live.size(); ++i)
        streams.push_back(std::move(live[i].task));
    auto [tx, rx] = make_oneshot<bool>(core.runtime->executor());
    // Its races of a stream's end against its limit cancel each other from whichever thread
    // wins: on a strand of its own, never from two at once.
    core.runtime->spawn(
        on_own_strand(uploads_then_streams(std::move(uploader.done), std::move(streams),
                                           core.scaled(kStreamWait), std::move(tx))),
        "uploads_then_streams");
    return TaskHandle{std::move(rx), std::move(uploader.request_cancel)};
}

asio::awaitable<void> finish(Run run) {
    Meetings& m = *run.m;
    Core& core = m.core();
    set_session_finishing(m);
    // The uploader ends once the live streams too have let go of the passage queue, after the
    // speech they keep.
    run.passages.close();
    for (auto& s : run.live) s.input.send(SttEndOfAudio{});

    // New notes started meanwhile take over at once: what is still under way goes to the flush.
    bool handed_off = false;
    bool uploaded = false;
    if (auto up = co_await ended_or_handed_off(run.uploader.done, core.scaled(kUploaderWait),
                                               *run.hand_off)) {
        uploaded = *up;
        if (uploaded) {
            // Its end is taken; a flush after a hand-over still learns it.
            auto [tx, rx] = make_oneshot<bool>(core.runtime->executor());
            tx.send(true);
            run.uploader.done = std::move(rx);
        }
    } else {
        handed_off = true;
    }
    std::size_t streams_done = 0;
    while (!handed_off && streams_done < run.live.size()) {
        auto ended = co_await ended_or_handed_off(run.live[streams_done].task,
                                                  core.scaled(kStreamWait), *run.hand_off);
        if (ended) {
            ++streams_done;
        } else {
            handed_off = true;
        }
    }

    std::string label = run.app ? run.app->label : std::string();
    if (signed_out_since(core, run.sign_in)) {
        if (run.uploader.request_cancel) run.uploader.request_cancel();
        forget_open_meeting(m, run.meeting);
        end_signed_out(m);
        co_return;
    }
    if (uploaded && !handed_off) {
        co_await end_meeting(run.m, run.org, run.meeting, std::move(label), EndedBy::session,
                             run.sign_in);
        start_after_finish(run.m);
        co_return;
    }
    const std::uint64_t waiting = run.pending->load(std::memory_order_acquire);
    // Handed over with no passage waiting, nothing is offline: only live streams finish.
    const bool offline = !handed_off || waiting > 0;
    {
        auto d = m.data.lock();
        d->session.reset();
        d->levels = MeetingLevels{};
        if (offline) d->error = offline_text(waiting);
    }
    close_window(core, kHudWindow);
    emit_meeting_changed(m);
    // The uploader keeps going; the flush ends the meeting once it is done.
    TaskHandle left = handed_off
                          ? uploads_left(core, std::move(run.uploader), run.live, streams_done)
                          : std::move(run.uploader);
    auto flush =
        flush_offline_meeting(run.m, std::move(left), run.org, run.meeting, std::move(label),
                              offline ? EndedBy::offline_flush : EndedBy::hand_over, run.sign_in);
    core.runtime->spawn(std::move(flush), "flush_offline_meeting");
    start_after_finish(run.m);
}

// The meeting at the service: its id, or the person's text.
asio::awaitable<std::expected<Uuid, std::string>> create_meeting(const std::shared_ptr<Meetings>& m,
                                                                 const Uuid& org,
                                                                 const std::optional<CallApp>& app,
                                                                 const MeetingSettings& settings,
                                                                 SignInMark sign_in) {
    const auto key = Uuid::random();
    if (!key) co_return std::unexpected("Couldn't start notes: no system randomness");
    nlohmann::json body = {
        {"platform", app ? app->platform : "other"},
        {"app", app ? app->key : ""},
        {"language", settings.language ? nlohmann::json(*settings.language) : nlohmann::json()}};
    auto req = json_request("POST", org_url(m->core(), org, "/meetings"), body);
    req.headers.emplace_back("Idempotency-Key", key->to_string());
    auto answer = co_await send_authorized(m->core_ptr(), std::move(req), sign_in);
    if (!answer)
        co_return std::unexpected("Couldn't start notes: " + api_error_display(answer.error()));
    const std::optional<Uuid> meeting = read_meeting_id(*answer);
    if (!meeting) co_return std::unexpected("Couldn't start notes: no meeting id");
    co_return *meeting;
}

// Both speech-to-text sessions, or none: one stream alone never goes live.
asio::awaitable<std::optional<std::array<SttSession, 2>>> live_sessions(
    const std::shared_ptr<Meetings>& m, const Uuid& org, const Uuid& meeting,
    const MeetingSettings& settings, SignInMark sign_in) {
    if (settings.provider != "soniox") co_return std::nullopt;
    auto me = co_await create_stt_session(m->core_ptr(), org, meeting, "me", sign_in);
    auto them = co_await create_stt_session(m->core_ptr(), org, meeting, "them", sign_in);
    if (!me || !*me || !them || !*them) co_return std::nullopt;
    co_return std::array<SttSession, 2>{std::move(**me), std::move(**them)};
}

// Its result is not used: a meeting left behind is the service's to expire.
// A sign-out that ended it meanwhile leaves nothing to delete.
asio::awaitable<void> forget_meeting(const std::shared_ptr<Meetings>& m, const Uuid& org,
                                     const Uuid& meeting, SignInMark sign_in) {
    if (claim_meeting_end(*m, meeting))
        co_await delete_meeting(m->core_ptr(), org, meeting, sign_in);
    forget_open_meeting(*m, meeting);
}

// A start that fails after a sign-out ends without a word: the text would be for a person who
// has gone.
void end_start(Meetings& m, SignInMark sign_in, std::string text) {
    if (signed_out_since(m.core(), sign_in)) {
        end_signed_out(m);
        return;
    }
    end_session_with_error(m, std::move(text));
}

// A started engine and the other end of its events.
struct StartedCapture {
    PipelineHandle engine;
    ma::Receiver<ma::AudioEvent> events;
};

// The audio engine, started on the blocking pool: it, or the person's text when it did not start.
asio::awaitable<std::expected<StartedCapture, std::string>> start_capture(
    Core& core, const CaptureSetup& capture, bool realtime, std::function<void()> before_start) {
    ma::PipelineConfig config;
    config.mic = capture.mic;
    config.system = capture.system;
    config.pacing = 1.0f;
    config.echo_taps = kEchoTaps;
    config.realtime_events = realtime;
    config.echo_cancel = true;
    auto [engine_tx, engine_rx] = ma::make_channel<ma::AudioEvent>();
    // Starts as a failure: only a start that returned its engine leaves it a value.
    CaptureResult started = std::unexpected(std::string());
    std::optional<std::string> failure;  // the start itself failed, with this text (maybe empty)
    try {
        started = co_await run_blocking(
            core,
            capture_job(config, capture.server, std::move(before_start), std::move(engine_tx)));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure && !failure->empty()) co_return std::unexpected(std::move(*failure));
    if (failure || !started)
        co_return std::unexpected(
            microphone_failure_text(failure ? std::string() : started.error()));
    co_return StartedCapture{std::move(*started), std::move(engine_rx)};
}

// The live streams of a meeting, microphone first, each fed through a queue on `ex`.
std::vector<LiveStream> start_live_streams(const Run& run, const asio::any_io_executor& ex,
                                           std::array<SttSession, 2> sessions,
                                           const std::optional<std::string>& language,
                                           const Counter& sent) {
    std::vector<std::string> hints;
    if (language) hints.push_back(*language);
    hints.emplace_back("en");
    const std::array kinds{ma::StreamKind::Microphone, ma::StreamKind::SystemAudio};
    std::vector<LiveStream> live;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        auto [tx, rx] = make_queue<SttInput>(ex);
        LiveStream s;
        s.input = std::move(tx);
        s.stream = kinds[i];
        // Each stream holds the passage queue open until it has handed its last passage.
        s.task = spawn_joinable(ex,
                                run_stt_stream(run.m, run.org, run.meeting, std::move(sessions[i]),
                                               hints, kinds[i], sent, std::move(rx), run.sign_in,
                                               PassageRoad{run.passages, run.pending}),
                                "live_stream");
        live.push_back(std::move(s));
    }
    return live;
}

asio::awaitable<void> session(std::shared_ptr<Meetings> m, std::optional<CallApp> app,
                              CaptureSetup capture, std::function<void()> before_start) {
    Core& core = m->core();
    const auto ex = co_await asio::this_coro::executor;

    // The session record; a second start while one runs does nothing. The notes belong to
    // the sign-in of this moment: nothing is sent for them once it has ended.
    const SignInMark sign_in = current_sign_in(core);
    if (!has_session(core)) co_return;
    auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto stop = std::make_shared<Notify>();
    auto hand_off = std::make_shared<Notify>();
    {
        auto d = m->data.lock();
        if (d->session) co_return;
        d->warning.reset();
        d->live_news = {};
        MeetingSession s;
        s.app = app;
        s.started = ProgramClock::now();
        s.started_at = core.clock->now_ms();
        s.phase = SessionPhase::starting;
        s.pending = pending;
        s.sent = sent;
        s.stop = stop;
        s.hand_off = hand_off;
        d->session = std::move(s);
    }

    // The HUD shows the start.
    open_hud(core);
    emit_meeting_changed(*m);

    // The person's organisation.
    auto org = co_await fetch_org_id(m);
    if (!org) {
        end_start(*m, sign_in, "Couldn't reach Brisko: " + api_error_display(org.error()));
        co_return;
    }

    // The meeting, created at the service.
    const MeetingSettings settings = m->data.lock()->settings;
    // None while a sign-out ends the meetings of this sign-in: it would be left open.
    if (!begin_meeting_creation(*m, sign_in)) {
        end_signed_out(*m);
        co_return;
    }
    auto meeting = co_await create_meeting(m, *org, app, settings, sign_in);
    // On the list from here until it is ended or deleted, whatever ends it.
    std::optional<OpenMeeting> open;
    if (meeting) open = OpenMeeting{*org, *meeting, sign_in};
    meeting_creation_answered(*m, std::move(open));
    if (!meeting) {
        end_start(*m, sign_in, meeting.error());
        co_return;
    }

    // Live transcripts when the service gives speech-to-text sessions, passages otherwise.
    auto stt = co_await live_sessions(m, *org, *meeting, settings, sign_in);
    const bool realtime = stt.has_value();

    // The spool, in both modes.
    auto spool = prepare_spool(core, *meeting);
    if (!spool) {
        co_await forget_meeting(m, *org, *meeting, sign_in);
        end_start(
            *m, sign_in,
            "Couldn't prepare a private folder for speech waiting to upload: " + spool.error());
        co_return;
    }

    auto started = co_await start_capture(core, capture, realtime, std::move(before_start));
    if (!started) {
        co_await forget_meeting(m, *org, *meeting, sign_in);
        end_start(*m, sign_in, std::move(started.error()));
        co_return;
    }
    // Signed out while the devices opened: the engine goes again at once.
    if (signed_out_since(core, sign_in)) {
        stop_engine(core, std::move(started->engine));
        // The sign-out ended the meeting; nothing can be sent for it any more.
        forget_open_meeting(*m, *meeting);
        end_signed_out(*m);
        co_return;
    }

    // Recording.
    {
        auto d = m->data.lock();
        if (d->session) {
            d->session->meeting_id = *meeting;
            d->session->realtime = realtime;
            d->session->phase = SessionPhase::recording;
            d->session->started = ProgramClock::now();
            d->session->started_at = core.clock->now_ms();
        }
    }
    emit_meeting_changed(*m);
    log::info(kMeetingsLog, "taking notes",
              {{"meeting", meeting->to_string()}, {"mode", realtime ? "Frames" : "Chunks"}});

    Run run;
    run.m = m;
    run.app = std::move(app);
    run.org = *org;
    run.meeting = *meeting;
    run.realtime = realtime;
    run.pending = pending;
    run.sign_in = sign_in;
    run.stop = stop;
    run.hand_off = hand_off;
    run.pipeline = std::move(started->engine);

    // The forwarding thread; nothing waits for it, it ends with the engine or the session.
    auto [queue_tx, queue_rx] = make_queue<ma::AudioEvent>(ex);
    run.events = std::move(queue_rx);
    std::thread(forward_audio_events, std::move(started->events), std::move(queue_tx)).detach();

    // The passage uploader, in both modes.
    auto [passage_tx, passage_rx] = make_queue<SpeechChunk>(ex);
    run.passages = std::move(passage_tx);
    run.uploader = start_upload_chunks(std::move(*spool), std::move(passage_rx), m, pending, sent,
                                       *org, *meeting, sign_in);

    if (stt) run.live = start_live_streams(run, ex, std::move(*stt), settings.language, sent);

    // The loop, then the finish.
    run.last_levels = ProgramClock::now();
    co_await record(run);
    co_await finish(std::move(run));
}

}  // namespace

asio::awaitable<LoopTurn> next_stop_or_event(Notify& stop, QueueReceiver<ma::AudioEvent>& events) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    const auto ex = co_await asio::this_coro::executor;
    auto [order, stop_failed, event_failed, event] =
        co_await make_parallel_group(asio::co_spawn(ex, stop.wait(), asio::deferred),
                                     asio::co_spawn(ex, events.receive(), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // The other side is cancelled once one has come, but it may have come as well: then both
    // are handed back, so neither a stop nor an event taken from the queue is dropped.
    LoopTurn turn;
    turn.stop = stop_failed == nullptr;
    if (event_failed == nullptr) turn.event = std::move(event);
    // Neither came: the first to end failed on its own (not by the other's cancellation).
    if (!turn.stop && !turn.event)
        std::rethrow_exception(order[0] == 0 ? stop_failed : event_failed);
    co_return turn;
}

bool levels_due(MonoTime last, MonoTime now, std::chrono::nanoseconds every) {
    return now - last >= every;
}

bool levels_news(bool quiet, bool quiet_sent) { return !quiet || !quiet_sent; }

std::string offline_text(std::uint64_t waiting) {
    const bool one = waiting == 1;
    return "You seem to be offline: " + std::to_string(waiting) + " bit" + (one ? "" : "s") +
           " of speech from this call " + (one ? "is" : "are") +
           " waiting, encrypted on this laptop. Your notes will be written when you're back "
           "online (keep Brisko running).";
}

std::string device_warning(meeting_audio::StreamKind stream) {
    return stream == ma::StreamKind::Microphone ? "The microphone stopped; reconnecting…"
                                                : "The system audio stopped; reconnecting…";
}

namespace {

// While the system audio still comes in, the notes go on with the other side alone: the person
// should know their own words are missing.
constexpr std::string_view kOtherSideOnly = "No microphone · noting the other side";

std::string away_warning(ma::StreamKind stream, const std::array<bool, 2>& away, bool system_open) {
    const bool system_in = system_open && !away[away_slot(ma::StreamKind::SystemAudio)];
    if (stream == ma::StreamKind::Microphone && system_in) return std::string(kOtherSideOnly);
    return device_warning(stream);
}

bool is_device_warning(const std::optional<std::string>& text) {
    return text == kOtherSideOnly || text == device_warning(ma::StreamKind::Microphone) ||
           text == device_warning(ma::StreamKind::SystemAudio);
}

}  // namespace

std::optional<std::string> warning_after_device_change(std::optional<std::string> shown,
                                                       meeting_audio::StreamKind stream, bool lost,
                                                       const std::array<bool, 2>& away,
                                                       bool system_open) {
    if (lost) return away_warning(stream, away, system_open);
    // Only a device's own warning goes; a warning of anything else stays.
    if (!is_device_warning(shown)) return shown;
    for (const auto other : {ma::StreamKind::Microphone, ma::StreamKind::SystemAudio})
        if (away[away_slot(other)]) return away_warning(other, away, system_open);
    return std::nullopt;
}

std::string microphone_failure_text(std::string_view error) {
    const std::string text = lower(error);
    const bool permission =
        (text.contains("microphone") && (text.contains("permission") || text.contains("denied") ||
                                         text.contains("not permitted"))) ||
        // PulseAudio's own word for a client the server turned away.
        text.contains("access denied");
    if (permission) {
        return "Brisko can't use the microphone. Check that no other setting blocks it "
               "(PulseAudio or PipeWire access), then try again.";
    }
    return "Couldn't start listening: " + std::string(error);
}

std::string wav_passage(std::span<const float> samples) {
    const auto pcm = ma::to_pcm_s16le(samples);
    const auto n = static_cast<std::uint32_t>(pcm.size());
    std::string wav;
    wav.reserve(44 + pcm.size());
    wav += "RIFF";
    put_u32(wav, 36 + n);
    wav += "WAVEfmt ";
    put_u32(wav, 16);
    put_u16(wav, 1);  // PCM
    put_u16(wav, 1);  // mono
    put_u32(wav, kSampleRate);
    put_u32(wav, kSampleRate * 2);  // bytes per second
    put_u16(wav, 2);                // bytes per frame
    put_u16(wav, 16);               // bits per sample
    wav += "data";
    put_u32(wav, n);
    wav.append(reinterpret_cast<const char*>(pcm.data()), pcm.size());
    return wav;
}

void end_session_with_error(Meetings& m, std::string text) {
    log::warn(kMeetingsLog, "meeting notes stopped", {{"error", text}});
    {
        auto d = m.data.lock();
        d->session.reset();
        d->error = std::move(text);
    }
    close_window(m.core(), kHudWindow);
    emit_meeting_changed(m);
    // Notes started from the tray, the offer or the explainer leave no window of their own once
    // the HUD has gone: the settings page shows the text, whatever the start came from.
    if (m.core().shell) m.core().shell->show_settings();
}

void set_session_finishing(Meetings& m) {
    {
        auto d = m.data.lock();
        if (d->session) d->session->phase = SessionPhase::finishing;
    }
    emit_meeting_changed(m);
}

asio::awaitable<void> run_meeting_session(std::shared_ptr<Meetings> m, std::optional<CallApp> app,
                                          CaptureSetup capture,
                                          std::function<void()> before_start) {
    // On a strand of its own: the loop races the stop signal against the next event, and the
    // two sides must not cancel each other from two threads at once.
    co_await on_own_strand(
        session(std::move(m), std::move(app), std::move(capture), std::move(before_start)));
}

namespace {

class SpawningRunner final : public SessionRunner {
  public:
    explicit SpawningRunner(CaptureSetup capture) : capture_(std::move(capture)) {}
    void start(std::shared_ptr<Meetings> m, StartRequest request) override {
        Runtime& runtime = *m->core().runtime;
        runtime.spawn(run_meeting_session(std::move(m), std::move(request), capture_),
                      "meeting_session");
    }

  private:
    CaptureSetup capture_;
};

}  // namespace

std::shared_ptr<SessionRunner> make_session_runner(CaptureSetup capture) {
    return std::make_shared<SpawningRunner>(std::move(capture));
}

}  // namespace brisko
