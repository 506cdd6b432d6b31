#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/thread_name.h"
#include "source/convert.h"
#include "source/device.h"
#include "source/file_source.h"
#include "source/wav_reader.h"

namespace meeting_audio {

CaptureSource::CaptureSource(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

CaptureSource& CaptureSource::operator=(CaptureSource&& other) noexcept {
    if (this != &other) {
        close();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

CaptureSource::~CaptureSource() { close(); }

void CaptureSource::close() {
    if (stop_) stop_->store(true, std::memory_order_release);
    if (thread_) {
        std::thread thread = std::move(*thread_);
        thread_.reset();
        if (thread.joinable()) thread.join();
    }
}

void file_source_thread(std::vector<float> samples, std::uint32_t sample_rate, float speed,
                        CaptureSender sender, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<Clock> clock) {
    name_current_thread(kFileThreadName);
    const std::size_t size = std::max<std::size_t>(sample_rate / 100, 1);
    const auto started = clock->now();
    std::size_t k = 0;
    for (std::size_t at = 0; at < samples.size(); at += size, ++k) {
        if (speed > 0.0f) {
            const auto due = started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                           static_cast<double>(k) * 0.01 / speed * 1e9));
            const auto now = clock->now();
            if (due > now) clock->sleep_for(due - now);
        }
        if (stop->load(std::memory_order_acquire)) return;
        const std::size_t end = std::min(samples.size(), at + size);
        CaptureChunk chunk{{samples.begin() + static_cast<std::ptrdiff_t>(at),
                            samples.begin() + static_cast<std::ptrdiff_t>(end)},
                           sample_rate};
        if (!sender.send(std::move(chunk))) return;
    }
}

namespace {

std::expected<CaptureSource, std::string> open_file(const FileSource& file, CaptureSender sender,
                                                    const CaptureOptions& options) {
    auto wav = read_wav_file(file.path);
    if (!wav) return std::unexpected(file.path + ": " + wav.error());
    auto mono = downmix_to_mono(wav->samples, wav->channels);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto clock = options.clock ? options.clock : system_clock();
    try {
        std::thread thread(file_source_thread, std::move(mono), wav->sample_rate, file.speed,
                           std::move(sender), stop, std::move(clock));
        return CaptureSource(stop, std::move(thread));
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<CaptureSource, std::string> open_device(bool system_audio, CaptureSender sender,
                                                      const CaptureOptions& options) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [report_sender, report] = make_channel<std::optional<std::string>>();
    std::thread thread;
    try {
        thread = std::thread(capture_thread, std::move(sender), std::move(report_sender), stop,
                             system_audio, options);
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::optional<std::string> message;
    switch (report.recv_for(message, options.start_timeout)) {
        case RecvStatus::Value:
            if (!message) return CaptureSource(stop, std::move(thread));
            thread.join();
            return std::unexpected(*message);
        case RecvStatus::Empty:
        case RecvStatus::Closed:
            break;
    }
    // A device that starts late closes itself at its next stop poll.
    stop->store(true, std::memory_order_release);
    thread.detach();
    return std::unexpected("the audio device didn't start");
}

}  // namespace

std::expected<CaptureSource, std::string> open_capture_source(const AudioSource& source,
                                                              CaptureSender sender,
                                                              const CaptureOptions& options) {
    if (const auto* file = std::get_if<FileSource>(&source))
        return open_file(*file, std::move(sender), options);
    return open_device(std::holds_alternative<SystemAudioSource>(source), std::move(sender),
                       options);
}

}  // namespace meeting_audio
