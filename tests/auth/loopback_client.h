// The test's stand-in for a browser at the loopback listener: plain blocking sockets, so it runs
// on a thread of its own while the sign-in waits on the runtime.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace brisko::test {

// The query pairs of the authorization URL the app opened.
inline std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return out;
    for (const auto& p : parsed->params()) out[p.key] = p.value;
    return out;
}

inline std::optional<unsigned short> port_of(const std::string& redirect_uri) {
    auto parsed = boost::urls::parse_uri(redirect_uri);
    if (!parsed || !parsed->has_port()) return std::nullopt;
    return static_cast<unsigned short>(parsed->port_number());
}

// Connects to 127.0.0.1:port, sends `request` (nothing when empty), waits `hold` before it stops
// sending, and reads the whole answer until the app closes the connection.
inline std::string browser_exchange(unsigned short port, const std::string& request,
                                    std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    timeval tv{10, 0};  // hang guard only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the app may close on us once it read its 8 KiB
        sent += static_cast<std::size_t>(n);
    }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

inline std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

}  // namespace brisko::test
