/*
 * Opens plain blocking TCP connections to the loopback address. The constructor creates the
 * socket, sets a receive timeout from `guard` and connects; after that, send and read_to_end act
 * on the descriptor until close or the destructor releases it. loopback_exchange chains these into
 * one round trip: connect, send, wait, read.
 */
#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace brisko::test {

sockaddr_storage loopback_address(bool v6, unsigned short port, socklen_t& len) {
    sockaddr_storage ss{};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

LoopbackConnection::LoopbackConnection(unsigned short port, bool v6, std::chrono::seconds guard)
    : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    // A zero `guard` gives a zero timeval, which for SO_RCVTIMEO means reads wait without limit.
    timeval tv{static_cast<time_t>(guard.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = 0;
    auto addr = loopback_address(v6, port, len);
    // A failed connect leaves fd_ open with connected_ false, so the destructor still closes it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

LoopbackConnection::~LoopbackConnection() { close(); }

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(std::exchange(other.connected_, false)) {}

bool LoopbackConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process; the loop covers partial writes.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string LoopbackConnection::read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A process stopped and let go again (a debugger, a shell's ^Z) sees the timed read
        // interrupted; it goes on reading.
        if (n < 0 && errno == EINTR) continue;
        // Zero is the peer's orderly close. A negative result after the receive timeout (EAGAIN)
        // also ends the read, so the text may be partial after `guard` seconds of silence.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void LoopbackConnection::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<std::string> loopback_exchange(unsigned short port, const std::string& request,
                                             ExchangeOptions options) {
    LoopbackConnection c(port, options.v6, options.guard);
    if (!c.connected()) return std::nullopt;
    (void)c.send(request);
    if (options.hold.count() > 0) std::this_thread::sleep_for(options.hold);
    return c.read_to_end();
}

}  // namespace brisko::test
