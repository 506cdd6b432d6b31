/*
 * The test's end of the program's control channel. Each request is written as one line of JSON
 * over a Unix stream socket, and answers are read back line by line into buffered_, which keeps
 * any bytes after the newline for the next call. windows, eval, click, snapshot, screen and xid
 * all go through request, so a client has at most one request waiting at a time. A broken channel
 * comes back as an {"ok":false,"error":…} object, not an exception. The waiting methods repeat a
 * request through test::eventually, pausing kPollPause between tries, until their condition holds
 * or the guard runs out.
 */
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "testing/eventually.h"

namespace brisko::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A request that gets no answer in this time counts as a hung program.
constexpr std::chrono::seconds kAnswerGuard{30};
// Between two looks at a state that has not come yet.
constexpr std::chrono::milliseconds kPollPause{20};

// Same shape as the program's own error replies, so callers check a single "ok" field whatever
// went wrong.
json failure(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

// A single attempt; returns -1 on any failure, including a path too long for the address.
int connect_once(const std::string& path) {
    sockaddr_un addr{};
    // The copy below includes the terminating NUL, so the path must be at least one byte shorter
    // than sun_path.
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_CLOEXEC keeps the descriptor out of any program that a child process later runs through
    // exec.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Compares at most prefix.size() characters; a label shorter than the prefix does not match, and
// an empty prefix matches any label.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Retries connect_once until the program has made its socket or the guard ends; the lambda stores
// the descriptor of the successful attempt in fd.
std::optional<ControlClient> ControlClient::connect(const std::string& socket_path,
                                                    std::chrono::milliseconds guard) {
    int fd = -1;
    if (!test::eventually([&] { return (fd = connect_once(socket_path)) >= 0; }, guard, kPollPause))
        return std::nullopt;
    return ControlClient(fd);
}

// The moved-from client is left with fd -1, so only one destructor closes the socket.
ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(other.fd_), buffered_(std::move(other.buffered_)) {
    other.fd_ = -1;
}

ControlClient::~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

json ControlClient::request(const json& message) {
    if (fd_ < 0) return failure("not connected");
    // dump() with no indent writes compact JSON that escapes any newline inside strings, so the
    // trailing newline is the only one and the line holds exactly one message.
    const std::string line = message.dump() + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the test process.
        ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that writes nothing is treated as a failure too, so this loop cannot spin on
        // zero-byte sends.
        if (n <= 0) return failure(std::string("send: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    // The deadline is set once, after sending, so every read for this answer shares the same
    // 30-second budget.
    const auto end = Clock::now() + kAnswerGuard;
    for (;;) {
        // A complete answer left over from an earlier read is used before the socket is read
        // again; bytes after its newline stay buffered.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string answer = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            // With exceptions off, bad JSON yields a discarded value instead of throwing.
            json reply = json::parse(answer, nullptr, false);
            if (reply.is_discarded()) return failure("not JSON: " + answer);
            return reply;
        }
        // The remaining time is worked out again on each turn; after 29.99 s have been spent, poll
        // waits at most 10 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return failure("no answer to " + message.dump());
        pollfd p{fd_, POLLIN, 0};
        // On a timeout or a poll error the loop goes round again, and the deadline check above
        // decides when to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes means the program closed its end of the socket.
        if (n <= 0) return failure("the program closed the control channel");
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

json ControlClient::windows() { return request({{"op", "windows"}}); }

std::optional<std::string> ControlClient::wait_window(const std::string& prefix,
                                                      std::chrono::milliseconds guard) {
    std::optional<std::string> found;
    // found is set only when a visible window matches, so eventually's own result is not needed
    // here.
    test::eventually(
        [&] {
            const json list = windows();
            // A failure reply has no "windows" key; the empty-array default turns it into no
            // match, and the wait goes on.
            for (const auto& w : list.value("windows", json::array())) {
                const std::string label = w.value("label", "");
                if (starts_with(label, prefix) && w.value("visible", false)) {
                    found = label;
                    return true;
                }
            }
            return false;
        },
        guard, kPollPause);
    return found;
}

bool ControlClient::wait_window_gone(const std::string& prefix, std::chrono::milliseconds guard) {
    return test::eventually(
        [&] {
            const json list = windows();
            // A failed listing counts as a window still present, so a broken channel is never
            // taken as "gone".
            bool found = !list.value("ok", false);
            for (const auto& w : list.value("windows", json::array())) {
                if (starts_with(w.value("label", ""), prefix)) found = true;
            }
            return !found;
        },
        guard, kPollPause);
}

json ControlClient::eval(const std::string& label, const std::string& body, std::string* error) {
    json reply = request({{"op", "eval"}, {"label", label}, {"script", body}});
    if (!reply.value("ok", false)) {
        // Takes the reply's error text, or the whole reply dumped when it has no "error" field.
        if (error) *error = reply.value("error", reply.dump());
        // Null is also what a page returning null gives, so a caller that needs to tell the two
        // apart must pass `error`.
        return nullptr;
    }
    return reply.value("value", json());
}

bool ControlClient::wait_for(const std::string& label, const std::string& expression,
                             std::chrono::milliseconds guard) {
    // Boolean() turns any truthy result into true; a failed eval gives null, which never equals
    // true, so the wait goes on.
    const std::string body = "return Boolean(" + expression + ");";
    return test::eventually([&] { return eval(label, body) == true; }, guard, kPollPause);
}

std::string ControlClient::click(const std::string& label, const std::string& selector,
                                 std::chrono::milliseconds rest) {
    json reply = request(
        {{"op", "click"}, {"label", label}, {"selector", selector}, {"rest_ms", rest.count()}});
    // An empty string means success; otherwise the error text, or the dumped reply when it has
    // none.
    return reply.value("ok", false) ? std::string() : reply.value("error", reply.dump());
}

std::string ControlClient::snapshot(const std::string& label, const std::string& png_path) {
    json reply = request({{"op", "snapshot"}, {"label", label}, {"path", png_path}});
    return reply.value("ok", false) ? std::string() : reply.value("error", reply.dump());
}

std::string ControlClient::screen(const std::string& label, const std::string& png_path) {
    json reply = request({{"op", "screen"}, {"label", label}, {"path", png_path}});
    return reply.value("ok", false) ? std::string() : reply.value("error", reply.dump());
}

std::optional<unsigned long> ControlClient::xid(const std::string& label) {
    const json list = windows();
    for (const json& w : list.value("windows", json::array())) {
        // The first window whose label is exactly equal and whose xid is an unsigned number wins;
        // any other form of xid is skipped.
        if (w.value("label", "") == label && w.contains("xid") && w["xid"].is_number_unsigned())
            return w["xid"].get<unsigned long>();
    }
    return std::nullopt;
}

}  // namespace brisko::test
