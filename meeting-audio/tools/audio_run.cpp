// brisko-audio-run [--realtime] [--no-echo-cancel] [--speed X] --mic A.wav [--system B.wav]
// Runs the meeting audio pipeline on WAV files and prints each event as one JSON line; the
// CPU time used goes to standard error. Without --speed the files are read at full speed.
// The two files are fed as one machine's two devices, in step, so the echo canceller meets
// the far end of the same moment at any speed. The pipeline's wall-clock silence fill stays
// off: files never stall, and a fill would only insert silence where the feeder was slow.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meeting_audio/pipeline.h"

namespace ma = meeting_audio;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: brisko-audio-run [--realtime] [--no-echo-cancel] [--speed X] --mic A.wav "
                 "[--system B.wav]\n");
    return 2;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const char* json_bool(bool value) { return value ? "true" : "false"; }

void print_event(const ma::AudioEvent& event) {
    std::visit(
        [](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ma::ChunkEvent>) {
                std::printf(
                    "{\"type\":\"chunk\",\"stream\":\"%s\",\"seq\":%u,\"start_ms\":%llu,"
                    "\"speech_ms\":%llu,\"samples\":%zu}\n",
                    ma::stream_name(e.stream).data(), e.seq,
                    static_cast<unsigned long long>(e.start_ms),
                    static_cast<unsigned long long>(e.speech_ms), e.samples.size());
            } else if constexpr (std::is_same_v<T, ma::AudioFrameEvent>) {
                std::printf("{\"type\":\"audio\",\"stream\":\"%s\",\"ms\":%llu,\"samples\":%zu}\n",
                            ma::stream_name(e.stream).data(), static_cast<unsigned long long>(e.ms),
                            e.samples.size());
            } else if constexpr (std::is_same_v<T, ma::PauseEvent>) {
                std::printf("{\"type\":\"pause\",\"stream\":\"%s\",\"ms\":%llu}\n",
                            ma::stream_name(e.stream).data(),
                            static_cast<unsigned long long>(e.ms));
            } else if constexpr (std::is_same_v<T, ma::LevelsEvent>) {
                std::printf(
                    "{\"type\":\"levels\",\"me\":%.6g,\"them\":%.6g,\"me_speaking\":%s,"
                    "\"them_speaking\":%s}\n",
                    e.me, e.them, json_bool(e.me_speaking), json_bool(e.them_speaking));
            } else if constexpr (std::is_same_v<T, ma::NoticeEvent>) {
                std::printf("{\"type\":\"notice\"}\n");
            } else if constexpr (std::is_same_v<T, ma::DeviceEvent>) {
                std::printf("{\"type\":\"device\",\"stream\":\"%s\",\"lost\":%s}\n",
                            ma::stream_name(e.stream).data(), json_bool(e.lost));
            } else {
                std::printf("{\"type\":\"finished\"}\n");
            }
        },
        event);
}

}  // namespace

int main(int argc, char** argv) {
    bool realtime = false;
    bool echo_cancel = true;
    float speed = 0.0f;
    std::string mic_path;
    std::string system_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--realtime") {
            realtime = true;
        } else if (arg == "--no-echo-cancel") {
            echo_cancel = false;
        } else if (arg == "--speed" && has_value) {
            char* end = nullptr;
            speed = std::strtof(argv[++i], &end);
            if (*end != '\0' || !(speed > 0.0f)) return usage();
        } else if (arg == "--mic" && has_value) {
            mic_path = argv[++i];
        } else if (arg == "--system" && has_value) {
            system_path = argv[++i];
        } else {
            return usage();
        }
    }
    if (mic_path.empty()) return usage();

    const auto wall_start = std::chrono::steady_clock::now();
    ma::PipelineInputs inputs;
    inputs.config.mic = ma::FileSource{mic_path, speed};
    inputs.config.system = ma::FileSource{system_path, speed};
    inputs.config.pacing = std::nullopt;
    inputs.config.realtime_events = realtime;
    inputs.config.echo_cancel = echo_cancel;

    // Held here, not by the pipeline: with two files one thread feeds both streams, and the
    // end of one file must not stop the other.
    std::optional<ma::CaptureSource> feeder;
    auto [mic_sender, mic_receiver] = ma::make_channel<ma::CaptureChunk>();
    inputs.mic_receiver = std::move(mic_receiver);
    if (system_path.empty()) {
        auto mic = ma::open_capture_source(inputs.config.mic, std::move(mic_sender));
        if (!mic) {
            std::fprintf(stderr, "brisko-audio-run: %s\n", mic.error().c_str());
            return 1;
        }
        feeder = std::move(*mic);
    } else {
        auto [system_sender, system_receiver] = ma::make_channel<ma::CaptureChunk>();
        auto pair =
            ma::open_file_pair(ma::FileSource{mic_path, speed}, ma::FileSource{system_path, speed},
                               std::move(mic_sender), std::move(system_sender));
        if (!pair) {
            std::fprintf(stderr, "brisko-audio-run: %s\n", pair.error().c_str());
            return 1;
        }
        inputs.system_receiver = std::move(system_receiver);
        feeder = std::move(*pair);
    }
    auto [event_sender, events] = ma::make_channel<ma::AudioEvent>();
    inputs.events = std::move(event_sender);
    inputs.stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = ma::spawn_pipeline(std::move(inputs));
    if (!thread) {
        std::fprintf(stderr, "brisko-audio-run: %s\n", thread.error().c_str());
        return 1;
    }
    ma::AudioEvent event;
    while (events.recv(event) == ma::RecvStatus::Value) print_event(event);
    thread->join();
    feeder.reset();
    std::fflush(stdout);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::fprintf(stderr, "{\"cpu_seconds\":%.4f,\"wall_seconds\":%.4f}\n", cpu_seconds(), wall);
    return 0;
}
