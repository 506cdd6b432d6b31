// The test's stand-in for a browser or a plain HTTP client on the loopback address: blocking
// sockets, so it runs on a thread of its own while the program under test waits on its runtime.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

namespace brisko::test {

// 127.0.0.1 or ::1 at `port`; `len` gets the address's size.
sockaddr_storage loopback_address(bool v6, unsigned short port, socklen_t& len);

// One connection whose steps the test takes one at a time.
class LoopbackConnection {
  public:
    // `guard` bounds each wait for the peer (a hang guard only).
    explicit LoopbackConnection(unsigned short port, bool v6 = false,
                                std::chrono::seconds guard = std::chrono::seconds(10));
    ~LoopbackConnection();
    LoopbackConnection(LoopbackConnection&& other) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&&) = delete;

    bool connected() const { return connected_; }
    // Sends all of `bytes`; false once the peer stops taking them (it may close on us early).
    bool send(const std::string& bytes);
    // Everything the peer writes until it closes.
    std::string read_to_end();
    void close();

  private:
    int fd_ = -1;
    bool connected_ = false;
};

struct ExchangeOptions {
    // How long to wait after sending, before reading the answer.
    std::chrono::milliseconds hold{0};
    bool v6 = false;
    std::chrono::seconds guard{10};
};

// Connects, sends `request` (nothing when empty) and reads the whole answer until the peer
// closes; nullopt when nothing listens at the port.
std::optional<std::string> loopback_exchange(unsigned short port, const std::string& request,
                                             ExchangeOptions options = {});

}  // namespace brisko::test
