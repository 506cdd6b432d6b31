/*
 * Opens capture sources and owns their threads. Each source is a thread pushing CaptureChunks
 * through a sender, with a shared stop flag and, for devices, a doorbell. CaptureSource::close
 * sets the flag, rings the bell and joins the thread, and it runs again on destruction and
 * move-assignment. Files are read and downmixed to mono before their thread starts, then sent in
 * 10 ms pieces, paced by a Clock when speed is positive. A pair of files is fed from one thread so
 * both streams move through the same times. Device capture waits up to a timeout for its thread to
 * report whether it started.
 */
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/thread_name.h"
#include "source/convert.h"
#include "source/device.h"
#include "source/file_source.h"
#include "source/wav_reader.h"

namespace meeting_audio {

CaptureSource::CaptureSource(std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
                             std::shared_ptr<Doorbell> wake)
    : stop_(std::move(stop)), thread_(std::move(thread)), wake_(std::move(wake)) {}

// Closes this source first, so its own thread is joined before the other's is taken over.
CaptureSource& CaptureSource::operator=(CaptureSource&& other) noexcept {
    if (this != &other) {
        close();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
        wake_ = std::move(other.wake_);
    }
    return *this;
}

CaptureSource::~CaptureSource() { close(); }

// The thread is moved out before the join, so a second call finds nothing to join.
void CaptureSource::close() {
    // Release pairs with the acquire loads in the capture threads.
    if (stop_) stop_->store(true, std::memory_order_release);
    // Ringing lets a thread blocked on the bell see the flag without waiting out its timeout.
    if (wake_) wake_->ring();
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
    // Each chunk is one hundredth of the rate, 10 ms: 44100 Hz gives 441 samples, and never fewer
    // than 1.
    const std::size_t size = std::max<std::size_t>(sample_rate / 100, 1);
    const auto started = clock->now();
    std::size_t k = 0;
    for (std::size_t at = 0; at < samples.size(); at += size, ++k) {
        if (speed > 0.0f) {
            // Chunk k is due k × 10 ms / speed after the start, so speed 2 sends chunk 50 at 250
            // ms. Because each time is counted from the start, late wakeups do not add up.
            const auto due = started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                           static_cast<double>(k) * 0.01 / speed * 1e9));
            const auto now = clock->now();
            if (due > now) clock->sleep_for(due - now);
        }
        // Checked after any sleep and before each send, so a stop during the sleep sends nothing
        // more.
        if (stop->load(std::memory_order_acquire)) return;
        const std::size_t end = std::min(samples.size(), at + size);
        CaptureChunk chunk{{samples.begin() + static_cast<std::ptrdiff_t>(at),
                            samples.begin() + static_cast<std::ptrdiff_t>(end)},
                           sample_rate};
        // The thread ends as soon as a send fails.
        if (!sender.send(std::move(chunk))) return;
    }
}

namespace {

struct MonoFile {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

// The file's samples as mono, or "{path}: {what went wrong}".
std::expected<MonoFile, std::string> read_file(const FileSource& file) {
    // Catches bad_alloc so a file too large for memory becomes an error message rather than an
    // exception.
    try {
        auto wav = read_wav_file(file.path);
        if (!wav) return std::unexpected(file.path + ": " + wav.error());
        return MonoFile{downmix_to_mono(wav->samples, wav->channels), wav->sample_rate};
    } catch (const std::bad_alloc&) {
        return std::unexpected(file.path + ": not enough memory to read the file");
    }
}

std::expected<CaptureSource, std::string> open_file(const FileSource& file, CaptureSender sender,
                                                    const CaptureOptions& options) {
    auto wav = read_file(file);
    if (!wav) return std::unexpected(wav.error());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A clock from the options replaces the system clock, which lets the pacing be driven by
    // another clock.
    auto clock = options.clock ? options.clock : system_clock();
    try {
        std::thread thread(file_source_thread, std::move(wav->samples), wav->sample_rate,
                           file.speed, std::move(sender), stop, std::move(clock));
        return CaptureSource(stop, std::move(thread));
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<CaptureSource, std::string> open_device(bool system_audio, CaptureSender sender,
                                                      const CaptureOptions& options) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto wake = std::make_shared<Doorbell>();
    // An empty report means the device started; a string is the reason it failed.
    auto [report_sender, report] = make_channel<std::optional<std::string>>();
    std::thread thread;
    try {
        thread = std::thread(capture_thread, std::move(sender), std::move(report_sender), stop,
                             wake, system_audio, options);
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::optional<std::string> message;
    // Waits at most options.start_timeout for the report.
    switch (report.recv_for(message, options.start_timeout)) {
        case RecvStatus::Value:
            if (!message) return CaptureSource(stop, std::move(thread), wake);
            // On a failure report the thread is joined before the message is returned.
            thread.join();
            return std::unexpected(*message);
        case RecvStatus::Empty:
        case RecvStatus::Closed:
            break;
    }
    // A device that starts late closes itself at its next stop poll.
    stop->store(true, std::memory_order_release);
    wake->ring();
    // Detached rather than joined, so a device that never reports cannot block the caller.
    thread.detach();
    return std::unexpected("the audio device didn't start");
}

// At full speed, how many chunks (10 ms each) a stream may have waiting in its channel: well
// under the 500 ms the microphone waits for the far end, or it would stop waiting.
constexpr std::size_t kPairAheadChunks = 20;

// Paced, the files go out as a device delivers its fragments: 50 ms of each at once, when the
// last 10 ms of it are due. One wake of this thread and of the pipeline per fragment, not five.
constexpr std::uint64_t kPacedPieces = 5;

struct PairFeed {
    MonoFile file;
    CaptureSender sender;
};

void file_pair_thread(PairFeed mic, PairFeed system, float speed,
                      std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Clock> clock) {
    name_current_thread(kFileThreadName);
    const auto started = clock->now();
    // Paced, each round sends five 10 ms pieces at once; unpaced, one piece per round.
    const std::uint64_t pieces = speed > 0.0f ? kPacedPieces : 1;
    for (std::uint64_t k = 0;; k += pieces) {
        if (speed > 0.0f) {
            // A round is due when its last piece is: with k = 0 and speed 1 that is 40 ms after
            // the start.
            const auto due =
                started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                              static_cast<double>(k + pieces - 1) * 0.01 / speed * 1e9));
            const auto now = clock->now();
            if (due > now) clock->sleep_for(due - now);
        }
        bool more = false;
        for (PairFeed* feed : {&mic, &system}) {
            if (!feed->sender) continue;
            // Checked before each feed's send, so a stop takes effect within one round.
            if (stop->load(std::memory_order_acquire)) return;
            // The same 10 ms pieces of both files, whatever their rates.
            const std::uint64_t rate = feed->file.sample_rate;
            const std::size_t size = feed->file.samples.size();
            // Both files are cut at the same 10 ms boundaries: piece 5 starts at sample 2400 at 48
            // kHz and at sample 800 at 16 kHz.
            const auto begin =
                static_cast<std::size_t>(std::min<std::uint64_t>(k * rate / 100, size));
            const auto end =
                static_cast<std::size_t>(std::min<std::uint64_t>((k + pieces) * rate / 100, size));
            // A file past its end resets its sender and is skipped in later rounds, while the
            // other file keeps going.
            if (begin >= size) {
                feed->sender.reset();
                continue;
            }
            if (speed <= 0.0f) {
                // Unpaced, this waits until its channel holds fewer than kPairAheadChunks chunks,
                // rechecking stop every 50 ms.
                while (!feed->sender.wait_below(kPairAheadChunks, std::chrono::milliseconds(50)))
                    if (stop->load(std::memory_order_acquire)) return;
            }
            CaptureChunk chunk{{feed->file.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                feed->file.samples.begin() + static_cast<std::ptrdiff_t>(end)},
                               feed->file.sample_rate};
            // A failed send retires only this feed; the other one continues.
            if (!feed->sender.send(std::move(chunk))) {
                feed->sender.reset();
                continue;
            }
            more = true;
        }
        // The thread ends when no feed sent anything this round.
        if (!more) return;
    }
}

}  // namespace

std::expected<CaptureSource, std::string> open_file_pair(const FileSource& mic,
                                                         const FileSource& system,
                                                         CaptureSender mic_sender,
                                                         CaptureSender system_sender,
                                                         const CaptureOptions& options) {
    // Both files are read before any thread starts, so an error in either returns with nothing
    // running.
    auto mic_file = read_file(mic);
    if (!mic_file) return std::unexpected(mic_file.error());
    auto system_file = read_file(system);
    if (!system_file) return std::unexpected(system_file.error());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto clock = options.clock ? options.clock : system_clock();
    try {
        // The microphone file's speed paces both files.
        std::thread thread(file_pair_thread, PairFeed{std::move(*mic_file), std::move(mic_sender)},
                           PairFeed{std::move(*system_file), std::move(system_sender)}, mic.speed,
                           stop, std::move(clock));
        return CaptureSource(stop, std::move(thread));
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<CaptureSource, std::string> open_capture_source(const AudioSource& source,
                                                              CaptureSender sender,
                                                              const CaptureOptions& options) {
    // A FileSource opens a single-file thread; any other source opens a device, with system_audio
    // true only for SystemAudioSource.
    if (const auto* file = std::get_if<FileSource>(&source))
        return open_file(*file, std::move(sender), options);
    return open_device(std::holds_alternative<SystemAudioSource>(source), std::move(sender),
                       options);
}

}  // namespace meeting_audio
