/*
 * Keeps a capture device running until `stop`. Between health checks keep_device_open waits on a
 * doorbell. When failure() gives a reason, it closes the device, reports it lost, and retries
 * open() through reopen, then reports it back once it runs. Each pause before a retry runs on the
 * options' clock, polls `stop`, and ends early when the device reports a change.
 */
#include "source/keep_open.h"

#include <algorithm>

#include "meeting_audio/log.h"

namespace meeting_audio {
namespace {

constexpr std::chrono::nanoseconds kFirstReopenDelay = std::chrono::milliseconds(500);
constexpr std::chrono::nanoseconds kLongestReopenDelay = std::chrono::seconds(10);

bool stopping(const std::atomic<bool>& stop) { return stop.load(std::memory_order_acquire); }

// Waits `total` on the clock in steps of at most `poll`, or until the device says something
// changed; false when `stop` came first.
bool pause_unless_stopped(CaptureDevice& device, Clock& clock, const std::atomic<bool>& stop,
                          std::chrono::nanoseconds total, std::chrono::nanoseconds poll) {
    const auto until = clock.now() + total;
    for (;;) {
        if (stopping(stop)) return false;
        const auto now = clock.now();
        if (now >= until || device.changed()) return true;
        // Sleeping at most the time left keeps the pause from overshooting `until`: with a 50 ms
        // poll and 20 ms left, it sleeps 20 ms.
        clock.sleep_for(std::min(poll, until - now));
    }
}

void tell(const CaptureOptions& options, DeviceChange change) {
    if (options.on_device_change) options.on_device_change(change);
}

std::string millis(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Reopens a lost device until it runs again; false when `stop` came first.
bool reopen(CaptureDevice& device, const std::atomic<bool>& stop, std::string_view what,
            Clock& clock, std::chrono::nanoseconds poll) {
    for (std::size_t attempt = 0;; ++attempt) {
        const auto delay = reopen_delay(attempt);
        // Even attempt 0 waits its 500 ms before the first open.
        if (!pause_unless_stopped(device, clock, stop, delay, poll)) return false;
        auto error = device.open();
        if (!error) {
            log(LogLevel::Info, kDeviceTarget, "audio device back",
                {{"device", std::string(what)}, {"attempts", std::to_string(attempt + 1)}});
            return true;
        }
        // A failed open may leave parts of the device open, so they are closed before the next
        // pause.
        device.close();
        if (stopping(stop)) return false;
        log(LogLevel::Info, kDeviceTarget, "couldn't reopen the audio device",
            {{"device", std::string(what)},
             {"error", *error},
             {"retry_in_ms", millis(reopen_delay(attempt + 1))}});
    }
}

}  // namespace

std::chrono::nanoseconds reopen_delay(std::size_t attempt) {
    auto delay = kFirstReopenDelay;
    // Doubling stops at the cap, so a large attempt count can't overflow: attempt 3 gives 4 s, and
    // attempt 5 gives 16 s, cut to 10 s.
    for (std::size_t i = 0; i < attempt && delay < kLongestReopenDelay; ++i) delay *= 2;
    return std::min(delay, kLongestReopenDelay);
}

void keep_device_open(CaptureDevice& device, const std::atomic<bool>& stop, std::string_view what,
                      const CaptureOptions& options, Doorbell* wake) {
    const auto clock = options.clock ? options.clock : system_clock();
    // Poll intervals below 1 ms are raised to 1 ms, so a zero option can't make the loops spin.
    const auto poll =
        std::max<std::chrono::nanoseconds>(options.stop_poll, std::chrono::milliseconds(1));
    const auto health =
        std::max<std::chrono::nanoseconds>(options.health_poll, std::chrono::milliseconds(1));
    // A running device is looked at when the close or the device rings, else once a `health`.
    Doorbell own;
    // Without a shared doorbell a local one stands in, which nothing else can ring.
    Doorbell& bell = wake ? *wake : own;
    while (!stopping(stop)) {
        if (auto why = device.failure()) {
            log(LogLevel::Warn, kDeviceTarget, "audio device lost; reopening",
                {{"device", std::string(what)}, {"error", *why}});
            device.close();
            tell(options, DeviceChange{true, *why});
            if (!reopen(device, stop, what, *clock, poll)) return;
            tell(options, DeviceChange{false, {}});
            continue;
        }
        clock->wait(bell, health);
    }
}

}  // namespace meeting_audio
