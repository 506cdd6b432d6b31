// A folder whose new files stall at their opening until the test lets them go, as on a disk that
// hangs: any process that opens a file there whose name starts with the given prefix waits in
// open() (a fanotify permission event the test answers late). Other files open at once. Watching
// needs the right to administer the system (CAP_SYS_ADMIN); without it the test skips and says
// why.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisko::test {

class HeldOpens {
  public:
    HeldOpens(const std::filesystem::path& folder, std::string prefix)
        : prefix_(std::move(prefix)) {
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (fan_ < 0) {
            why_ = std::string("can't watch opens here (fanotify): ") + std::strerror(errno);
            return;
        }
        if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            folder.c_str()) != 0) {
            why_ = "can't watch " + folder.string() + ": " + std::strerror(errno);
            ::close(fan_);
            fan_ = -1;
            return;
        }
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        watcher_ = std::thread([this] { watch(); });
    }
    ~HeldOpens() {
        release();
        if (watcher_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            watcher_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        if (fan_ >= 0) ::close(fan_);
    }
    HeldOpens(const HeldOpens&) = delete;
    HeldOpens& operator=(const HeldOpens&) = delete;

    bool ready() const { return fan_ >= 0; }
    const std::string& why() const { return why_; }

    // From now on opens of such files stall, until release().
    void hold() {
        std::lock_guard g(mutex_);
        holding_ = true;
    }
    // Whether an open stalls now, within `guard` (real time, a hang guard only).
    bool wait_held(std::chrono::milliseconds guard) {
        std::unique_lock g(mutex_);
        return changed_.wait_for(g, guard, [&] { return !held_.empty(); });
    }
    // The stalled opens go on, and later ones open at once.
    void release() {
        std::lock_guard g(mutex_);
        holding_ = false;
        for (const int fd : held_) answer(fd, FAN_ALLOW);
        held_.clear();
    }

  private:
    void answer(int fd, unsigned response) {
        fanotify_response r{};
        r.fd = fd;
        r.response = response;
        (void)!::write(fan_, &r, sizeof r);
        ::close(fd);
    }
    std::string name_of(int fd) const {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
        if (n <= 0) return {};
        return std::filesystem::path(std::string(path, static_cast<std::size_t>(n)))
            .filename()
            .string();
    }
    void watch() {
        alignas(fanotify_event_metadata) char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const ssize_t n = ::read(fan_, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                std::lock_guard g(mutex_);
                if (holding_ && name_of(event->fd).starts_with(prefix_)) {
                    held_.push_back(event->fd);
                    changed_.notify_all();
                } else {
                    answer(event->fd, FAN_ALLOW);
                }
            }
        }
    }

    std::string prefix_;
    std::string why_;
    int fan_ = -1;
    int stop_ = -1;
    std::thread watcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    std::vector<int> held_;
};

}  // namespace brisko::test
