// Device capture over the PulseAudio client API: the microphone is the default source (another
// real input when the default is a monitor), the system audio the default sink's monitor source. A
// threaded main loop runs the stream; this thread only starts it, polls `stop` and the stream's
// health, reopens it when it fails and closes it.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "common/thread_name.h"
#include "meeting_audio/log.h"
#include "source/convert.h"
#include "source/device.h"
#include "source/keep_open.h"

namespace meeting_audio {
namespace {

// Default buffering makes a monitor source deliver 2-second bursts, which would corrupt
// stream times. Notes need no low latency: 100 ms fragments keep the chunks well inside the
// pipeline's 300 ms of slack while the capture (and the sound server's client thread, which
// costs more per wake than the audio it carries) wakes 10 times a second per device, and the
// levels, sent every 100 ms, still see each fragment as it comes.
constexpr pa_usec_t kFragmentUsec = 100'000;

enum class Format { I16, I32, F32 };

struct StreamFeed {
    CaptureSender sender;
    Format format = Format::I16;
    std::size_t channels = 1;
    std::uint32_t rate = 0;
    // Set while the server has moved the microphone's stream to a source not yet looked at: it
    // may be a monitor (the other side of the call), which must never pass for the person.
    bool hold = false;
    // Wakes the capture thread to look at the stream: it failed or moved.
    Doorbell* wake = nullptr;
};

template <typename S>
std::vector<float> convert_bytes(const void* data, std::size_t bytes) {
    std::vector<S> raw(bytes / sizeof(S));
    if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * sizeof(S));
    return to_f32<S>(raw);
}

// The data callback: convert, average, one non-blocking send.
void on_input_samples(pa_stream* stream, std::size_t, void* userdata) {
    auto* feed = static_cast<StreamFeed*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A null pointer with bytes is a hole: lost audio, nothing to send.
        if (data != nullptr && !feed->hold) {
            std::vector<float> samples;
            switch (feed->format) {
                case Format::I16:
                    samples = convert_bytes<std::int16_t>(data, bytes);
                    break;
                case Format::I32:
                    samples = convert_bytes<std::int32_t>(data, bytes);
                    break;
                case Format::F32:
                    samples = convert_bytes<float>(data, bytes);
                    break;
            }
            feed->sender.send(CaptureChunk{downmix_to_mono(samples, feed->channels), feed->rate});
        }
        pa_stream_drop(stream);
    }
}

// Errors while capturing are reported here; the capture thread sees the failed stream and reopens
// the device, and the pipeline's silence fill covers the gap.
void on_stream_error(pa_stream* stream, void* userdata) {
    if (pa_stream_get_state(stream) != PA_STREAM_FAILED) return;
    const int error = pa_context_errno(pa_stream_get_context(stream));
    log(LogLevel::Warn, kDeviceTarget, "audio stream error", {{"error", pa_strerror(error)}});
    if (auto* wake = static_cast<StreamFeed*>(userdata)->wake) wake->ring();
}

// A threaded main loop with a periodic wake-up while someone waits on it, so every wait can look
// at `stop`; while it only streams, nothing but the server's data wakes it.
class Loop {
  public:
    explicit Loop(std::chrono::nanoseconds poll) : loop_(pa_threaded_mainloop_new()) {
        poll_usec_ = static_cast<pa_usec_t>(std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(poll).count(), 1000));
    }
    ~Loop() {
        if (!loop_) return;
        if (started_) pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    bool start() {
        if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) return false;
        started_ = true;
        return true;
    }
    void stop_timer() {
        if (timer_) api()->time_free(timer_);
        timer_ = nullptr;
    }
    pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }
    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    // With the loop locked.
    void wait() {
        if (!timer_) {
            timeval tv;
            pa_gettimeofday(&tv);
            pa_timeval_add(&tv, poll_usec_);
            timer_ = api()->time_new(api(), &tv, &Loop::tick, this);
        }
        pa_threaded_mainloop_wait(loop_);
    }
    static void signal(void* self) {
        pa_threaded_mainloop_signal(static_cast<Loop*>(self)->loop_, 0);
    }

  private:
    static void tick(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
        auto* loop = static_cast<Loop*>(self);
        signal(loop);
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, loop->poll_usec_);
        api->time_restart(event, &tv);
    }
    pa_threaded_mainloop* loop_;
    pa_time_event* timer_ = nullptr;
    pa_usec_t poll_usec_ = 50'000;
    bool started_ = false;
};

struct DeviceInfo {
    bool done = false;
    bool found = false;
    std::string name;  // the source to record from
    pa_sample_spec spec{};
    bool monitor = false;  // a sink's monitor: what a device plays, not an input
};

struct Capture {
    Loop& loop;
    const std::atomic<bool>& stop;
    // Reopening only: a sound server that takes this long to answer counts as not there.
    // Also bounds a question asked while capturing.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;

    bool stopping() const {
        return stop.load(std::memory_order_acquire) ||
               (deadline && std::chrono::steady_clock::now() >= *deadline);
    }

    // Runs an operation to its end (or until stop); with the loop locked.
    bool finish(pa_operation* op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !stopping()) loop.wait();
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }
    std::string error_text() const { return pa_strerror(pa_context_errno(context)); }

    // Closes the stream and the connection; with the loop locked.
    void close() {
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_moved_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        loop.stop_timer();
    }
};

bool connect(Capture& c, const std::string& server) {
    c.context = pa_context_new(c.loop.api(), "Brisko meeting audio");
    if (!c.context) return false;
    pa_context_set_state_callback(
        c.context, [](pa_context*, void* l) { Loop::signal(l); }, &c.loop);
    if (pa_context_connect(c.context, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    while (!c.stopping()) {
        const pa_context_state_t state = pa_context_get_state(c.context);
        if (state == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(state)) return false;
        c.loop.wait();
    }
    return false;
}

std::optional<std::string> default_device_name(Capture& c, bool system_audio) {
    struct Ask {
        bool system;
        std::string name;
        Loop* loop;
    } ask{system_audio, "", &c.loop};
    pa_operation* op = pa_context_get_server_info(
        c.context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* a = static_cast<Ask*>(userdata);
            const char* name =
                info ? (a->system ? info->default_sink_name : info->default_source_name) : nullptr;
            if (name) a->name = name;
            Loop::signal(a->loop);
        },
        &ask);
    if (!c.finish(op) || ask.name.empty()) return std::nullopt;
    return ask.name;
}

DeviceInfo source_device(const pa_source_info& info) {
    DeviceInfo device;
    device.found = true;
    device.name = info.name;
    device.spec = info.sample_spec;
    device.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return device;
}

std::optional<DeviceInfo> device_info(Capture& c, const std::string& name, bool system_audio) {
    struct Ask {
        DeviceInfo info;
        Loop* loop;
    } ask{{}, &c.loop};
    pa_operation* op = nullptr;
    if (system_audio) {
        op = pa_context_get_sink_info_by_name(
            c.context, name.c_str(),
            [](pa_context*, const pa_sink_info* info, int, void* userdata) {
                auto* a = static_cast<Ask*>(userdata);
                if (info && info->monitor_source_name) {
                    a->info.found = true;
                    a->info.name = info->monitor_source_name;
                    a->info.spec = info->sample_spec;
                }
                Loop::signal(a->loop);
            },
            &ask);
    } else {
        op = pa_context_get_source_info_by_name(
            c.context, name.c_str(),
            [](pa_context*, const pa_source_info* info, int, void* userdata) {
                auto* a = static_cast<Ask*>(userdata);
                if (info) a->info = source_device(*info);
                Loop::signal(a->loop);
            },
            &ask);
    }
    if (!c.finish(op) || !ask.info.found) return std::nullopt;
    return ask.info;
}

// The first source that is an input of its own, not a monitor; none when there is no such source.
std::optional<DeviceInfo> real_microphone(Capture& c) {
    struct Ask {
        DeviceInfo info;
        Loop* loop;
    } ask{{}, &c.loop};
    pa_operation* op = pa_context_get_source_info_list(
        c.context,
        [](pa_context*, const pa_source_info* info, int, void* userdata) {
            auto* a = static_cast<Ask*>(userdata);
            if (info && !a->info.found && info->monitor_of_sink == PA_INVALID_INDEX)
                a->info = source_device(*info);
            Loop::signal(a->loop);
        },
        &ask);
    if (!c.finish(op) || !ask.info.found) return std::nullopt;
    return ask.info;
}

std::optional<std::pair<Format, pa_sample_format_t>> accepted_format(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return std::pair{Format::I16, PA_SAMPLE_S16NE};
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        // The client picks the stream's format and the server converts: 24-bit devices (many
        // USB headsets) are recorded as 32-bit.
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            return std::pair{Format::I32, PA_SAMPLE_S32NE};
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return std::pair{Format::F32, PA_SAMPLE_FLOAT32NE};
        default:
            return std::nullopt;
    }
}

// A connection of its own that listens to the server while a device is away: a source or sink
// that appears, or a new default, may bring the device back before the pause before the next
// attempt is over.
class DeviceWatch {
  public:
    DeviceWatch(const CaptureOptions& options, const std::atomic<bool>& stop)
        : loop_(options.stop_poll) {
        if (!loop_.start()) return;
        capture_.emplace(
            Capture{loop_, stop, std::chrono::steady_clock::now() + options.start_timeout});
        Capture& c = *capture_;
        loop_.lock();
        if (connect(c, options.server)) {
            pa_context_set_subscribe_callback(c.context, on_event, this);
            listening_ = c.finish(pa_context_subscribe(
                c.context,
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SERVER),
                [](pa_context*, int, void* l) { Loop::signal(l); }, &loop_));
        }
        loop_.stop_timer();
        loop_.unlock();
    }
    ~DeviceWatch() {
        if (!capture_) return;
        loop_.lock();
        if (capture_->context)
            pa_context_set_subscribe_callback(capture_->context, nullptr, nullptr);
        capture_->close();
        loop_.unlock();
    }
    // Whether it still hears the server.
    bool listening() {
        if (!listening_) return false;
        loop_.lock();
        listening_ = PA_CONTEXT_IS_GOOD(pa_context_get_state(capture_->context));
        loop_.unlock();
        return listening_;
    }
    // Whether anything came since the last call.
    bool take() { return came_.exchange(false); }

  private:
    static void on_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t,
                         void* self) {
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A device that comes, or the server's defaults changed.
        if (type == PA_SUBSCRIPTION_EVENT_NEW || facility == PA_SUBSCRIPTION_EVENT_SERVER)
            static_cast<DeviceWatch*>(self)->came_ = true;
    }
    Loop loop_;
    std::optional<Capture> capture_;
    bool listening_ = false;
    std::atomic<bool> came_{false};
};

// The default source (or the default sink's monitor) on a connection and main loop of its own,
// made anew at each open: after a restart of the sound server nothing of the old one is usable.
class PulseDevice final : public CaptureDevice {
  public:
    PulseDevice(bool system_audio, const CaptureOptions& options, const std::atomic<bool>& stop,
                StreamFeed& feed)
        : system_audio_(system_audio), options_(options), stop_(stop), feed_(feed) {}
    ~PulseDevice() override { close(); }

    std::optional<std::string> open() override;
    std::optional<std::string> failure() override;
    void close() override;
    bool changed() override;

  private:
    static void on_moved(pa_stream* stream, void* self);
    std::optional<std::string> check_moved_microphone();

    bool system_audio_;
    const CaptureOptions& options_;
    const std::atomic<bool>& stop_;
    StreamFeed& feed_;
    bool opened_before_ = false;
    // The source the stream records from, and whether the server has moved the system audio's
    // stream off it (when the output device goes, the server moves its monitor's recorders to
    // the default source: the microphone).
    std::string source_;
    std::atomic<bool> moved_away_{false};
    // The server moved the microphone's stream (its source went, the person chose another): the
    // new source is looked at before anything it records is sent.
    std::atomic<bool> microphone_moved_{false};
    std::unique_ptr<Loop> loop_;
    std::unique_ptr<Capture> capture_;
    // While the device is away: the server's news, asked for once per attempt to open.
    std::unique_ptr<DeviceWatch> watch_;
    bool watch_asked_ = false;
};

std::optional<std::string> PulseDevice::open() {
    close();
    watch_asked_ = false;
    const std::string what = system_audio_ ? "system audio" : "the microphone";
    loop_ = std::make_unique<Loop>(options_.stop_poll);
    if (!loop_->start()) {
        loop_.reset();
        return "couldn't start the audio thread";
    }
    capture_ = std::make_unique<Capture>(Capture{*loop_, stop_, std::nullopt});
    Capture& c = *capture_;
    // The first open has the opener's own time limit.
    if (opened_before_) c.deadline = std::chrono::steady_clock::now() + options_.start_timeout;
    loop_->lock();
    auto fail = [&](std::string text) -> std::optional<std::string> {
        c.close();
        loop_->unlock();
        return text;
    };

    // 1. The default device, asked anew each time: a device that went for good gives way to the
    // current default.
    std::optional<std::string> device;
    if (connect(c, options_.server)) device = default_device_name(c, system_audio_);
    if (!device)
        return fail(system_audio_ ? "no speakers or headphones found" : "no microphone found");

    // 2. Its configuration.
    auto info = device_info(c, *device, system_audio_);
    if (!info)
        return fail((system_audio_ ? "system audio isn't available: "
                                   : "the microphone isn't available: ") +
                    c.error_text());
    // A monitor as the default input (the microphone unplugged, no other left) records the
    // other side of the call: the person's words would be theirs. Another real input, or none.
    if (!system_audio_ && info->monitor) {
        info = real_microphone(c);
        if (!info) return fail("no microphone found");
    }

    // 3. The sample format. The feed changes only here, while no stream can call it.
    const auto format = accepted_format(info->spec.format);
    if (!format)
        return fail(std::string("unsupported sample format ") +
                    pa_sample_format_to_string(info->spec.format));
    feed_.format = format->first;
    feed_.channels = info->spec.channels;
    feed_.rate = info->spec.rate;

    // 4. Open the stream on the device (the monitor source for the system audio).
    pa_sample_spec spec = info->spec;
    spec.format = format->second;
    c.stream = pa_stream_new(
        c.context, system_audio_ ? "Meeting audio (system)" : "Meeting audio (microphone)", &spec,
        nullptr);
    if (!c.stream) return fail("couldn't open " + what + ": " + c.error_text());
    pa_stream_set_state_callback(
        c.stream, [](pa_stream*, void* l) { Loop::signal(l); }, loop_.get());
    pa_stream_set_read_callback(c.stream, on_input_samples, &feed_);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    if (pa_stream_connect_record(c.stream, info->name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        return fail("couldn't open " + what + ": " + c.error_text());

    // 5. Wait for it to run.
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(c.stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return fail(c.error_text());
        if (c.stopping()) return fail("the audio device didn't start");
        loop_->wait();
    }
    pa_stream_set_state_callback(c.stream, on_stream_error, &feed_);
    source_ = info->name;
    moved_away_ = false;
    microphone_moved_ = false;
    feed_.hold = false;
    pa_stream_set_moved_callback(c.stream, on_moved, this);
    c.deadline.reset();
    loop_->stop_timer();
    loop_->unlock();
    opened_before_ = true;
    watch_.reset();
    return std::nullopt;
}

// On the loop's thread, before anything recorded from the new source is read.
void PulseDevice::on_moved(pa_stream* stream, void* self) {
    auto* device = static_cast<PulseDevice*>(self);
    if (!device->system_audio_) {
        device->feed_.hold = true;
        device->microphone_moved_ = true;
    } else {
        const char* now = pa_stream_get_device_name(stream);
        if (!now || device->source_ != now) device->moved_away_ = true;
    }
    if (device->feed_.wake) device->feed_.wake->ring();
}

// With the loop locked. A real input keeps the stream going where the server (or the person)
// put it; a monitor means the microphone is gone.
std::optional<std::string> PulseDevice::check_moved_microphone() {
    Capture& c = *capture_;
    // A move while this one is looked at is looked at on the next round.
    microphone_moved_ = false;
    const char* now = pa_stream_get_device_name(c.stream);
    std::optional<DeviceInfo> info;
    if (now) {
        c.deadline = std::chrono::steady_clock::now() + options_.start_timeout;
        info = device_info(c, now, false);
        c.deadline.reset();
    }
    if (!info || info->monitor) return "the microphone went away";
    if (!microphone_moved_) {
        source_ = info->name;
        feed_.hold = false;
        log(LogLevel::Info, kDeviceTarget, "microphone moved", {{"source", source_}});
    }
    return std::nullopt;
}

std::optional<std::string> PulseDevice::failure() {
    if (!loop_ || !capture_) return "the audio device isn't open";
    loop_->lock();
    Capture& c = *capture_;
    std::optional<std::string> why;
    if (!c.context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context)) || !c.stream ||
        !PA_STREAM_IS_GOOD(pa_stream_get_state(c.stream))) {
        const int error = c.context ? pa_context_errno(c.context) : PA_OK;
        why = error == PA_OK ? "the audio device went away" : pa_strerror(error);
    } else if (moved_away_) {
        why = "the speakers or headphones went away";
    } else if (microphone_moved_) {
        why = check_moved_microphone();
        loop_->stop_timer();
    }
    loop_->unlock();
    return why;
}

bool PulseDevice::changed() {
    if (watch_ && !watch_->listening()) watch_.reset();
    if (!watch_ && !watch_asked_) {
        watch_asked_ = true;
        watch_ = std::make_unique<DeviceWatch>(options_, stop_);
    }
    return watch_ && watch_->take();
}

void PulseDevice::close() {
    if (!loop_) return;
    if (capture_) {
        loop_->lock();
        capture_->close();
        loop_->unlock();
        capture_.reset();
    }
    // Stops the loop's thread, so the feed is no longer called.
    loop_.reset();
}

}  // namespace

void capture_thread(CaptureSender sender, StartReportSender report,
                    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Doorbell> wake,
                    bool system_audio, CaptureOptions options) {
    name_current_thread(system_audio ? kSystemThreadName : kMicThreadName);
    StreamFeed feed;
    feed.sender = std::move(sender);
    feed.wake = wake.get();
    PulseDevice device(system_audio, options, *stop, feed);

    // Open the device and report how that went.
    if (auto error = device.open()) {
        device.close();
        report.send(std::move(*error));
        return;
    }
    report.send(std::nullopt);
    report.reset();

    // Capture until asked to stop, reopening the device whenever it fails.
    keep_device_open(device, *stop, system_audio ? "system audio" : "microphone", options,
                     wake.get());

    // Close the stream; the loop thread ends before `feed` (and its sender) goes.
    device.close();
}

}  // namespace meeting_audio
