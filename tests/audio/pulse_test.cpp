// The engine against a real PulseAudio daemon started by each test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>

#include "audio_test_support.h"
#include "meeting_audio/call_apps.h"
#include "meeting_audio/log.h"
#include "meeting_audio/pipeline.h"
#include "pulse_daemon.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace ma = meeting_audio;
using namespace std::chrono_literals;

namespace {

#define START_DAEMON(name, ...)                \
    audio_test::PulseDaemon name{__VA_ARGS__}; \
    if (!name.skip_reason().empty()) GTEST_SKIP() << name.skip_reason()

ma::CaptureOptions options_for(const audio_test::PulseDaemon& daemon) {
    ma::CaptureOptions options;
    options.server = daemon.server();
    return options;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> paplay(const audio_test::PulseDaemon& daemon, const std::string& file,
                                const std::string& device) {
    return {audio_test::find_program("paplay"), "--server=" + daemon.server(), "--device=" + device,
            file};
}

}  // namespace

TEST(PulseCapture, SystemAudioIsWhatTheSpeakersPlay) {
    START_DAEMON(daemon);
    std::vector<float> stereo;
    for (int i = 0; i < 48000 * 3 / 2; ++i) {
        const float x =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
        stereo.push_back(x);
        stereo.push_back(x);
    }
    const std::string tone = daemon.dir() + "/tone.wav";
    write_file(tone, audio_test::wav_s16(stereo, 48000, 2));

    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    auto source =
        ma::open_capture_source(ma::SystemAudioSource{}, std::move(tx), options_for(daemon));
    ASSERT_TRUE(source.has_value()) << source.error();
    auto player = audio_test::ChildProcess::start(paplay(daemon, tone, "speakers"), daemon.env(),
                                                  audio_test::ChildProcess::Output::discard);

    std::vector<float> loud;
    std::size_t largest_chunk = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;  // hang guard
    while (loud.size() < 24000 && std::chrono::steady_clock::now() < deadline) {
        ma::CaptureChunk chunk;
        if (rx.recv_for(chunk, 1s) != ma::RecvStatus::Value) continue;
        EXPECT_EQ(chunk.sample_rate, 48000u);
        largest_chunk = std::max(largest_chunk, chunk.samples.size());
        for (float x : chunk.samples)
            if (!loud.empty() || std::abs(x) > 0.1f) loud.push_back(x);
    }
    source->close();
    ASSERT_GE(loud.size(), 24000u);
    // Small fragments, not the 2-second bursts of default buffering.
    EXPECT_LE(largest_chunk, 4800u);
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < 24000; ++i) crossings += (loud[i - 1] < 0) != (loud[i] < 0);
    EXPECT_NEAR(static_cast<double>(crossings) / 2.0 / 0.5, 1000.0, 20.0);
}

class PulsePipeline : public testing::TestWithParam<bool> {};

TEST_P(PulsePipeline, SpeechIntoTheMicrophoneComesOutAsSpeech) {
    const bool realtime = GetParam();
    START_DAEMON(daemon);
    const std::string espeak = audio_test::find_program("espeak-ng");
    if (espeak.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    const std::string speech = daemon.dir() + "/speech.wav";
    ASSERT_EQ(
        audio_test::ChildProcess::run(
            {espeak, "-w", speech, "Good morning everyone, let us start the weekly meeting now."}),
        0);

    ma::PipelineInputs inputs;
    auto [mic_tx, mic_rx] = ma::make_channel<ma::CaptureChunk>();
    auto mic =
        ma::open_capture_source(ma::MicrophoneSource{}, std::move(mic_tx), options_for(daemon));
    ASSERT_TRUE(mic.has_value()) << mic.error();
    auto [sys_tx, sys_rx] = ma::make_channel<ma::CaptureChunk>();
    auto system =
        ma::open_capture_source(ma::SystemAudioSource{}, std::move(sys_tx), options_for(daemon));
    ASSERT_TRUE(system.has_value()) << system.error();
    inputs.mic_receiver = std::move(mic_rx);
    inputs.mic_capture = std::move(*mic);
    inputs.system_receiver = std::move(sys_rx);
    inputs.system_capture = std::move(*system);
    auto [ev_tx, events] = ma::make_channel<ma::AudioEvent>();
    inputs.events = std::move(ev_tx);
    inputs.config.realtime_events = realtime;
    inputs.stop = std::make_shared<std::atomic<bool>>(false);
    auto stop = inputs.stop;
    auto thread = ma::spawn_pipeline(std::move(inputs));
    ASSERT_TRUE(thread.has_value());

    EXPECT_EQ(audio_test::ChildProcess::run(paplay(daemon, speech, "mic_in"), daemon.env()), 0);
    std::this_thread::sleep_for(800ms);  // the stretch's hangover and the chunk's silence
    stop->store(true);

    std::vector<ma::AudioEvent> all;
    ma::AudioEvent event;
    while (events.recv_for(event, 20s) == ma::RecvStatus::Value) {
        all.push_back(std::move(event));
        if (std::holds_alternative<ma::FinishedEvent>(all.back())) break;
    }
    thread->join();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(std::holds_alternative<ma::FinishedEvent>(all.back()));
    std::size_t me_audio = 0, me_pauses = 0, them_events = 0;
    std::uint64_t me_speech_ms = 0;
    for (const auto& e : all) {
        if (auto* c = std::get_if<ma::ChunkEvent>(&e)) {
            if (c->stream == ma::StreamKind::Microphone)
                me_speech_ms += c->speech_ms;
            else
                ++them_events;
        } else if (auto* a = std::get_if<ma::AudioFrameEvent>(&e)) {
            if (a->stream == ma::StreamKind::Microphone)
                ++me_audio;
            else
                ++them_events;
        } else if (auto* p = std::get_if<ma::PauseEvent>(&e)) {
            if (p->stream == ma::StreamKind::Microphone)
                ++me_pauses;
            else
                ++them_events;
        }
    }
    EXPECT_EQ(them_events, 0u);  // the speakers stayed silent
    if (realtime) {
        EXPECT_GE(me_audio, 60u);  // about a second of speech at least
        EXPECT_GE(me_pauses, 1u);
    } else {
        EXPECT_GE(me_speech_ms, 1000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PulsePipeline, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Realtime" : "Chunks"; });

TEST(PulseCapture, NoServerFailsWithinTheStartLimit) {
    const std::string server = "unix:/tmp/brisko-no-such-server-" + std::to_string(getpid());
    ma::CaptureOptions options;
    options.server = server;
    for (const auto& [source, text] : std::vector<std::pair<ma::AudioSource, std::string>>{
             {ma::MicrophoneSource{}, "no microphone found"},
             {ma::SystemAudioSource{}, "no speakers or headphones found"}}) {
        const auto started = std::chrono::steady_clock::now();
        auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
        auto opened = ma::open_capture_source(source, std::move(tx), options);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), text);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // The capture thread ended, and with it the channel.
        ma::CaptureChunk chunk;
        EXPECT_EQ(rx.recv_for(chunk, 5s), ma::RecvStatus::Closed);
    }
}

TEST(PulseCapture, ServerThatNeverAnswersTimesOut) {
    // A socket that accepts connections and never says a word.
    const brisko::test::TempDir dir("mute", "/tmp");  // short: a socket's path
    const std::string path = (dir / "native").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    ma::CaptureOptions options;
    options.server = "unix:" + path;
    options.start_timeout = 300ms;
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    const auto started = std::chrono::steady_clock::now();
    auto opened = ma::open_capture_source(ma::MicrophoneSource{}, std::move(tx), options);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "the audio device didn't start");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The abandoned thread sees `stop` at its next poll and ends, closing the channel.
    ma::CaptureChunk chunk;
    EXPECT_EQ(rx.recv_for(chunk, 10s), ma::RecvStatus::Closed);
    close(fd);
}

// 24-bit devices are recorded as 32-bit samples, which the server converts to.
class PulseDeviceFormat : public testing::TestWithParam<const char*> {};

TEST_P(PulseDeviceFormat, TwentyFourBitDevicesAreRecorded) {
    // The headset's microphone records what the headset plays (a source over its monitor, in
    // the same format).
    START_DAEMON(daemon, std::string("load-module module-null-sink sink_name=headset format=") +
                             GetParam() +
                             " rate=48000 channels=2\n"
                             "load-module module-remap-source master=headset.monitor "
                             "source_name=headset_mic\n"
                             "set-default-sink headset\nset-default-source headset_mic\n");
    std::vector<float> stereo;
    for (int i = 0; i < 48000 * 3 / 2; ++i) {
        const float x =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
        stereo.push_back(x);
        stereo.push_back(x);
    }
    const std::string tone = daemon.dir() + "/tone.wav";
    write_file(tone, audio_test::wav_s16(stereo, 48000, 2));
    // Both sources record the one sink while it plays.
    struct Stream {
        ma::Receiver<ma::CaptureChunk> rx;
        ma::CaptureSource source;
        std::vector<float> loud;
    };
    std::vector<Stream> streams;
    for (const auto& source :
         std::vector<ma::AudioSource>{ma::MicrophoneSource{}, ma::SystemAudioSource{}}) {
        auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
        auto opened = ma::open_capture_source(source, std::move(tx), options_for(daemon));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        streams.push_back({std::move(rx), std::move(*opened), {}});
    }
    auto player = audio_test::ChildProcess::start(paplay(daemon, tone, "headset"), daemon.env(),
                                                  audio_test::ChildProcess::Output::discard);
    const auto deadline = std::chrono::steady_clock::now() + 15s;  // hang guard
    for (auto& s : streams) {
        while (s.loud.size() < 24000 && std::chrono::steady_clock::now() < deadline) {
            ma::CaptureChunk chunk;
            if (s.rx.recv_for(chunk, 1s) != ma::RecvStatus::Value) continue;
            EXPECT_EQ(chunk.sample_rate, 48000u);
            for (float x : chunk.samples)
                if (!s.loud.empty() || std::abs(x) > 0.1f) s.loud.push_back(x);
        }
        s.source.close();
    }
    for (const auto& s : streams) {
        ASSERT_GE(s.loud.size(), 24000u);
        // The tone's level and pitch come through: the samples are scaled as 32-bit ones.
        float peak = 0.0f;
        std::size_t crossings = 0;
        for (std::size_t i = 0; i < 24000; ++i) {
            peak = std::max(peak, std::abs(s.loud[i]));
            if (i > 0) crossings += (s.loud[i - 1] < 0) != (s.loud[i] < 0);
        }
        EXPECT_NEAR(peak, 0.5f, 0.02f);
        EXPECT_NEAR(static_cast<double>(crossings) / 2.0 / 0.5, 1000.0, 20.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PulseDeviceFormat, testing::Values("s24le", "s24-32le"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

TEST(PulseCapture, UnsupportedDeviceFormatFailsBeforeOpening) {
    START_DAEMON(daemon,
                 "load-module module-null-sink sink_name=odd format=u8 rate=48000\n"
                 "load-module module-remap-source master=odd.monitor source_name=odd_mic\n"
                 "set-default-sink odd\nset-default-source odd_mic\n");
    for (const auto& source :
         std::vector<ma::AudioSource>{ma::MicrophoneSource{}, ma::SystemAudioSource{}}) {
        auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
        auto opened = ma::open_capture_source(source, std::move(tx), options_for(daemon));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "unsupported sample format u8");
    }
}

TEST(PulseCapture, LostServerGivesOneWarningAndTheSourceStaysUntilClosed) {
    START_DAEMON(daemon);
    std::atomic<int> warnings{0};
    ma::set_log_hook([&](ma::LogLevel level, std::string_view target, std::string_view message,
                         std::span<const ma::LogField> fields) {
        if (level == ma::LogLevel::Warn && target == "brisko_meeting_audio::source::device" &&
            message == "audio stream error" && fields.size() == 1 && fields[0].first == "error")
            ++warnings;
    });
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    auto source =
        ma::open_capture_source(ma::MicrophoneSource{}, std::move(tx), options_for(daemon));
    ASSERT_TRUE(source.has_value()) << source.error();
    daemon.kill_now();
    ASSERT_TRUE(brisko::test::eventually([&] { return warnings > 0; }, 5s));
    std::this_thread::sleep_for(200ms);  // room for a second warning, which must not come
    EXPECT_EQ(warnings.load(), 1);
    // The capture thread keeps polling: the channel stays open until the source is closed.
    ma::CaptureChunk chunk;
    while (rx.try_recv(chunk) == ma::RecvStatus::Value) {
    }
    EXPECT_EQ(rx.try_recv(chunk), ma::RecvStatus::Empty);
    source->close();
    EXPECT_EQ(rx.recv_for(chunk, 5s), ma::RecvStatus::Closed);
    ma::set_log_hook(nullptr);
}

// What a source told its opener about its device, from the capture thread.
class DeviceChanges {
  public:
    ma::CaptureOptions options_for(const audio_test::PulseDaemon& daemon) {
        ma::CaptureOptions options = ::options_for(daemon);
        options.on_device_change = [this](const ma::DeviceChange& change) {
            std::lock_guard lock(mutex_);
            seen_.push_back(change);
        };
        return options;
    }
    // "lost" and "back" in the order they came.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& c : seen_) {
            out.push_back(c.lost ? "lost" : "back");
            EXPECT_EQ(c.error.empty(), !c.lost);
        }
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<ma::DeviceChange> seen_;
};

// One capture source under test, its chunks and what it said.
struct Captured {
    ma::Receiver<ma::CaptureChunk> rx;
    ma::CaptureSource source;
    DeviceChanges changes;
};

// The microphone into `mic` and the system's sound into `system`, each watching its device.
void open_both(const audio_test::PulseDaemon& daemon, Captured& mic, Captured& system) {
    for (auto [captured, source] :
         {std::pair<Captured*, ma::AudioSource>{&mic, ma::MicrophoneSource{}},
          {&system, ma::SystemAudioSource{}}}) {
        auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
        auto opened =
            ma::open_capture_source(source, std::move(tx), captured->changes.options_for(daemon));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        captured->rx = std::move(rx);
        captured->source = std::move(*opened);
    }
}

// A tone at 48 kHz, stereo, as a WAV file in the daemon's folder.
std::string tone_file(const audio_test::PulseDaemon& daemon, double seconds) {
    std::vector<float> stereo;
    for (int i = 0; i < static_cast<int>(48000 * seconds); ++i) {
        const float x =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
        stereo.push_back(x);
        stereo.push_back(x);
    }
    const std::string tone = daemon.dir() + "/tone.wav";
    write_file(tone, audio_test::wav_s16(stereo, 48000, 2));
    return tone;
}

// Waits until `n` loud samples came through (hang guard 15 s); the rate they came at.
std::optional<std::uint32_t> loud_samples(ma::Receiver<ma::CaptureChunk>& rx, std::size_t n) {
    std::size_t loud = 0;
    std::uint32_t rate = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (loud < n && std::chrono::steady_clock::now() < deadline) {
        ma::CaptureChunk chunk;
        if (rx.recv_for(chunk, 1s) != ma::RecvStatus::Value) continue;
        for (float x : chunk.samples) loud += std::abs(x) > 0.1f;
        if (loud > 0) rate = chunk.sample_rate;
    }
    return loud >= n ? std::optional(rate) : std::nullopt;
}

void drain(ma::Receiver<ma::CaptureChunk>& rx) {
    ma::CaptureChunk chunk;
    while (rx.try_recv(chunk) == ma::RecvStatus::Value) {
    }
}

// The sound server killed (SIGKILL) and started again: both sources say their device is lost,
// reopen it on the new server, say it is back, and deliver what is played then, on the channel
// they had from the start.
TEST(PulseReconnect, SoundServerKilledAndRestartedBothSourcesDeliverAgain) {
    START_DAEMON(daemon);
    Captured mic, system;
    ASSERT_NO_FATAL_FAILURE(open_both(daemon, mic, system));
    const std::vector<std::string> lost{"lost"}, back{"lost", "back"};

    daemon.kill_hard();
    ASSERT_TRUE(brisko::test::eventually(
        [&] { return mic.changes.seen() == lost && system.changes.seen() == lost; }));
    ASSERT_TRUE(daemon.restart()) << daemon.skip_reason();
    ASSERT_TRUE(brisko::test::eventually(
        [&] { return mic.changes.seen() == back && system.changes.seen() == back; }));

    const std::string tone = tone_file(daemon, 3.0);
    for (auto [captured, device] : {std::pair{&mic, "mic_in"}, std::pair{&system, "speakers"}}) {
        SCOPED_TRACE(device);
        drain(captured->rx);
        auto player = audio_test::ChildProcess::start(paplay(daemon, tone, device), daemon.env(),
                                                      audio_test::ChildProcess::Output::discard);
        EXPECT_EQ(loud_samples(captured->rx, 24000), 48000u);
        captured->source.close();
        ma::CaptureChunk chunk;
        ma::RecvStatus status;
        while ((status = captured->rx.recv_for(chunk, 5s)) == ma::RecvStatus::Value) {
        }
        EXPECT_EQ(status, ma::RecvStatus::Closed);
    }
}

// The lines of `pactl list short {what}`, split at tabs.
std::vector<std::vector<std::string>> pactl_list(const audio_test::PulseDaemon& daemon,
                                                 const std::string& pactl,
                                                 const std::string& what) {
    std::vector<std::vector<std::string>> out;
    auto list = audio_test::ChildProcess::start(
        {pactl, "--server=" + daemon.server(), "list", "short", what}, daemon.env());
    if (!list) return out;
    while (auto line = list->read_line(5s)) {
        std::vector<std::string> columns;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line->find('\t', at)) != std::string::npos; at = tab + 1)
            columns.push_back(line->substr(at, tab - at));
        columns.push_back(line->substr(at));
        out.push_back(std::move(columns));
    }
    return out;
}

// Runs one command of the daemon's own command line (pactl has no way to end a stream): loads the
// command-line module on a socket of its own, then writes the command there. True when the
// daemon answered without an error.
bool daemon_command(const audio_test::PulseDaemon& daemon, const std::string& pactl,
                    const std::string& command) {
    const std::string path = daemon.dir() + "/cli";
    if (!std::filesystem::exists(path) &&
        audio_test::ChildProcess::run({pactl, "--server=" + daemon.server(), "load-module",
                                       "module-cli-protocol-unix", "socket=" + path},
                                      daemon.env()) != 0)
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string line = command + "\n";
    ok = ok && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // The end of our input ends the daemon's side, after its answer.
    ok = ok && shutdown(fd, SHUT_WR) == 0;
    std::string answer;
    char buffer[512];
    for (ssize_t n; ok && (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    close(fd);
    return ok && !answer.contains("No ") && !answer.contains("Failed");
}

// The device the sources record from goes for good (the headset unplugged): they go on with the
// current default. Then the server ends their streams outright: they reopen, again on the current
// default at its own rate, and say so.
TEST(PulseReconnect, ADeviceGoneForGoodGivesWayToTheCurrentDefault) {
    START_DAEMON(daemon,
                 "load-module module-null-sink sink_name=headset rate=44100 channels=2\n"
                 "load-module module-remap-source master=headset.monitor "
                 "source_name=headset_mic\n"
                 "set-default-sink headset\nset-default-source headset_mic\n");
    const std::string pactl = audio_test::find_program("pactl");
    if (pactl.empty()) GTEST_SKIP() << "pactl is not installed";
    Captured mic, system;
    ASSERT_NO_FATAL_FAILURE(open_both(daemon, mic, system));
    ma::CaptureChunk first;
    ASSERT_EQ(mic.rx.recv_for(first, 5s), ma::RecvStatus::Value);
    EXPECT_EQ(first.sample_rate, 44100u);

    // The person's other devices become the defaults; then the headset goes. The server moves
    // both streams to its default source: the microphone stays the microphone, the system audio
    // must not become the microphone too.
    for (const auto& [what, name] :
         {std::pair{"set-default-source", "mic"}, std::pair{"set-default-sink", "speakers"}})
        ASSERT_EQ(audio_test::ChildProcess::run({pactl, "--server=" + daemon.server(), what, name},
                                                daemon.env()),
                  0);
    std::string headset;
    for (const auto& module : pactl_list(daemon, pactl, "modules"))
        if (module.size() > 2 && module[2].contains("sink_name=headset")) headset = module[0];
    ASSERT_FALSE(headset.empty());
    ASSERT_EQ(audio_test::ChildProcess::run(
                  {pactl, "--server=" + daemon.server(), "unload-module", headset}, daemon.env()),
              0);
    const std::string tone = tone_file(daemon, 3.0);
    auto hears = [&](Captured& captured, const char* device) {
        SCOPED_TRACE(device);
        drain(captured.rx);
        auto player = audio_test::ChildProcess::start(paplay(daemon, tone, device), daemon.env(),
                                                      audio_test::ChildProcess::Output::discard);
        return loud_samples(captured.rx, 24000);
    };
    const std::vector<std::string> back{"lost", "back"};
    ASSERT_TRUE(brisko::test::eventually([&] { return system.changes.seen() == back; }))
        << testing::PrintToString(system.changes.seen());
    EXPECT_TRUE(mic.changes.seen().empty());
    EXPECT_TRUE(hears(mic, "mic_in").has_value());
    // At the speakers' own rate: recording their monitor, not the microphone it was moved to.
    EXPECT_EQ(hears(system, "speakers"), 48000u);

    // The server ends our streams outright (as it does when it has nowhere to move them): both
    // reopen on the current defaults at their own rates.
    std::vector<std::string> ours;
    for (const auto& output : pactl_list(daemon, pactl, "source-outputs"))
        if (output.size() > 2 && output[2] != "-") ours.push_back(output[0]);  // not the remap's
    ASSERT_EQ(ours.size(), 2u);
    for (const auto& index : ours)
        ASSERT_TRUE(daemon_command(daemon, pactl, "kill-source-output " + index));
    const std::vector<std::string> twice{"lost", "back", "lost", "back"};
    ASSERT_TRUE(brisko::test::eventually([&] {
        return mic.changes.seen() == back && system.changes.seen() == twice;
    })) << testing::PrintToString(mic.changes.seen())
        << testing::PrintToString(system.changes.seen());
    EXPECT_EQ(hears(mic, "mic_in"), 48000u);
    EXPECT_EQ(hears(system, "speakers"), 48000u);
}

// The module number of the daemon's own microphone ("mic").
std::string microphone_module(const audio_test::PulseDaemon& daemon, const std::string& pactl) {
    for (const auto& module : pactl_list(daemon, pactl, "modules"))
        if (module.size() > 2 && module[2].contains("source_name=mic")) return module[0];
    return {};
}

// How many samples louder than 0.1 came in while `play` ran, and after it up to the chunks
// captured then.
std::size_t loud_while(ma::Receiver<ma::CaptureChunk>& rx, const std::function<void()>& play) {
    drain(rx);
    play();
    std::size_t loud = 0;
    ma::CaptureChunk chunk;
    while (rx.try_recv(chunk) == ma::RecvStatus::Value)
        for (float x : chunk.samples) loud += std::abs(x) > 0.1f;
    return loud;
}

// Which microphone a source opens on, whatever the default input: never a monitor.
struct MicrophoneOpenCase {
    const char* name;
    std::string extra;                 // lines for the daemon's script
    std::optional<std::string> error;  // the opener's error, or nothing when it records mic_in
};

void PrintTo(const MicrophoneOpenCase& c, std::ostream* os) { *os << c.name; }

class PulseMicrophoneOpen : public testing::TestWithParam<MicrophoneOpenCase> {};

TEST_P(PulseMicrophoneOpen, TheDefaultInputIsRecordedOnlyWhenItIsAMicrophone) {
    const MicrophoneOpenCase& c = GetParam();
    START_DAEMON(daemon, c.extra);
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    auto opened =
        ma::open_capture_source(ma::MicrophoneSource{}, std::move(tx), options_for(daemon));
    if (c.error) {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), *c.error);
        return;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const std::string tone = tone_file(daemon, 1.5);
    auto play_on = [&](const char* device) {
        return [&, device] {
            EXPECT_EQ(audio_test::ChildProcess::run(paplay(daemon, tone, device), daemon.env()), 0);
        };
    };
    EXPECT_EQ(loud_while(rx, play_on("speakers")), 0u) << "the speakers passed for the microphone";
    EXPECT_GE(loud_while(rx, play_on("mic_in")), 24000u);
}

INSTANTIATE_TEST_SUITE_P(Defaults, PulseMicrophoneOpen,
                         testing::Values(MicrophoneOpenCase{"DefaultMicrophone", "", std::nullopt},
                                         MicrophoneOpenCase{
                                             "MonitorAsDefaultGivesWayToTheMicrophone",
                                             "set-default-source speakers.monitor\n", std::nullopt},
                                         MicrophoneOpenCase{"OnlyMonitorsLeftIsNoMicrophone",
                                                            "unload-module module-remap-source\n"
                                                            "set-default-source speakers.monitor\n",
                                                            "no microphone found"}),
                         [](const auto& info) { return info.param.name; });

// The microphone unplugged mid-meeting (its source's module unloaded) with only the speakers'
// monitor left: the server moves the recording there, and the source must not send what the
// speakers play as the person's voice. It says its device is lost and, when a microphone comes
// again, records it at once (not when its next pause between attempts is over) and says it is
// back.
class PulseMicrophoneGone : public testing::TestWithParam<bool> {};

TEST_P(PulseMicrophoneGone, TheSpeakersNeverPassForTheMicrophone) {
    const bool comes_back = GetParam();
    START_DAEMON(daemon);
    const std::string pactl = audio_test::find_program("pactl");
    if (pactl.empty()) GTEST_SKIP() << "pactl is not installed";
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> retries;
    ma::set_log_hook([&](ma::LogLevel, std::string_view, std::string_view message,
                         std::span<const ma::LogField> fields) {
        if (message != "couldn't reopen the audio device") return;
        std::lock_guard lock(mutex);
        for (const auto& [key, value] : fields)
            if (key == "retry_in_ms") retries.emplace_back(std::chrono::steady_clock::now(), value);
    });
    Captured mic;
    {
        auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
        auto opened = ma::open_capture_source(ma::MicrophoneSource{}, std::move(tx),
                                              mic.changes.options_for(daemon));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        mic.rx = std::move(rx);
        mic.source = std::move(*opened);
    }
    const std::string tone = tone_file(daemon, 1.5);
    auto play_on = [&](const char* device) {
        return [&, device] {
            EXPECT_EQ(audio_test::ChildProcess::run(paplay(daemon, tone, device), daemon.env()), 0);
        };
    };
    const std::string module = microphone_module(daemon, pactl);
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(audio_test::ChildProcess::run(
                  {pactl, "--server=" + daemon.server(), "unload-module", module}, daemon.env()),
              0);
    const std::vector<std::string> lost{"lost"}, back{"lost", "back"};
    ASSERT_TRUE(brisko::test::eventually([&] { return mic.changes.seen() == lost; }))
        << testing::PrintToString(mic.changes.seen());
    EXPECT_EQ(loud_while(mic.rx, play_on("speakers")), 0u)
        << "the speakers passed for the microphone";

    if (comes_back) {
        // Three attempts failed: the next waits 4 s.
        ASSERT_TRUE(brisko::test::eventually([&] {
            std::lock_guard lock(mutex);
            return retries.size() >= 3;
        }));
        std::chrono::steady_clock::time_point last_failed;
        std::chrono::milliseconds next_in{};
        {
            std::lock_guard lock(mutex);
            last_failed = retries.back().first;
            next_in = std::chrono::milliseconds(std::stoll(retries.back().second));
        }
        ASSERT_EQ(audio_test::ChildProcess::run(
                      {pactl, "--server=" + daemon.server(), "load-module", "module-remap-source",
                       "master=mic_in.monitor", "source_name=mic"},
                      daemon.env()),
                  0);
        ASSERT_TRUE(brisko::test::eventually([&] { return mic.changes.seen() == back; }))
            << testing::PrintToString(mic.changes.seen());
        std::lock_guard lock(mutex);
        EXPECT_LT(std::chrono::steady_clock::now() - last_failed, next_in)
            << "the microphone's arrival ended the pause";
    }
    ma::set_log_hook(nullptr);
    EXPECT_EQ(loud_while(mic.rx, play_on("speakers")), 0u)
        << "the speakers passed for the microphone";
    const std::size_t heard = loud_while(mic.rx, play_on("mic_in"));
    if (comes_back) {
        EXPECT_GE(heard, 24000u);
    } else {
        EXPECT_EQ(heard, 0u);
        EXPECT_EQ(mic.changes.seen(), lost);
    }
    mic.source.close();
}

INSTANTIATE_TEST_SUITE_P(Roads, PulseMicrophoneGone, testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "UnloadedThenLoadedAgain" : "UnloadedForGood";
                         });

TEST(PulseCallApps, ARecorderNamedZoomIsAZoomCallAndWeAreNot) {
    START_DAEMON(daemon);
    const std::string pacat = audio_test::find_program("pacat");
    if (pacat.empty()) GTEST_SKIP() << "pacat is not installed";
    const std::string zoom = daemon.dir() + "/zoom";
    const std::string teams = daemon.dir() + "/teams";
    std::filesystem::copy_file(pacat, zoom);
    std::filesystem::copy_file(pacat, teams);
    auto call =
        audio_test::ChildProcess::start({zoom, "-r", "--server=" + daemon.server(), "--device=mic"},
                                        daemon.env(), audio_test::ChildProcess::Output::discard);
    // A recorder of a monitor source is not a call holding the microphone.
    auto monitor = audio_test::ChildProcess::start(
        {teams, "-r", "--server=" + daemon.server(), "--device=speakers.monitor"}, daemon.env(),
        audio_test::ChildProcess::Output::discard);
    // Our own microphone and system-audio capture.
    auto [tx, rx] = ma::make_channel<ma::CaptureChunk>();
    auto own = ma::open_capture_source(ma::MicrophoneSource{}, tx, options_for(daemon));
    ASSERT_TRUE(own.has_value()) << own.error();
    auto own_system = ma::open_capture_source(ma::SystemAudioSource{}, tx, options_for(daemon));
    ASSERT_TRUE(own_system.has_value()) << own_system.error();

    std::vector<std::string> names;
    brisko::test::eventually(  // the recorder shows up within moments
        [&] {
            names = ma::audio_input_process_names(daemon.server());
            return std::find(names.begin(), names.end(), "zoom") != names.end();
        },
        10s, 50ms);
    EXPECT_EQ(names, std::vector<std::string>{"zoom"});
    const auto app = ma::classify_call_app(names.empty() ? "" : names[0]);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->platform, "zoom");
    EXPECT_EQ(app->label, "Zoom");
    // The raw listing does hold our own recorder; the walk leaves it out.
    const auto raw = ma::list_input_processes(daemon.server());
    EXPECT_TRUE(
        std::any_of(raw.begin(), raw.end(), [](const auto& p) { return p.pid == getpid(); }));
}

TEST(PulseCallApps, NoServerListsNothing) {
    EXPECT_TRUE(ma::audio_input_process_names("unix:/tmp/brisko-no-such-server").empty());
}
