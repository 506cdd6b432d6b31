// The recorders the sound server knows: one candidate per running source-output that does not
// record a monitor source (our own system-audio capture records one).
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "meeting_audio/call_apps.h"

extern char** environ;

namespace meeting_audio {
namespace {

// A listing that takes longer than this is abandoned (the server is stuck).
constexpr auto kListingLimit = std::chrono::seconds(5);

// Copies `text`, keeping each well-formed UTF-8 sequence and putting a three-byte replacement
// sequence in place of each byte that does not start one, so names from the server or from ps come
// back as valid text.
std::string valid_utf8(std::string text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The lead byte gives the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
        // continuation byte or 0xF8 and up gives 0 and is rejected.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        // Leads 0xC0 and 0xC1 could only encode values below 0x80, so they are rejected.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const unsigned cp =
                ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            // Three-byte values must be at least 0x800 and outside the surrogate range.
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            const unsigned cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
                                ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            // Four-byte values must lie in 0x10000..0x10FFFF, so leads 0xF5 to 0xF7 are rejected.
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            // Only the bad lead byte is consumed: for bytes E2 28, E2 is replaced and 28 is then
            // kept as '('.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(first, last - first + 1));
}

// "/bin/ps -o comm= -p <pid>"; nullopt when it cannot run.
std::optional<std::string> ps_name(pid_t pid) {
    // Close-on-exec keeps both ends out of the child; the dup2 action still gives it the write end
    // as standard output, since the copy does not carry the flag.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string pid_text = std::to_string(pid);
    char* argv[] = {const_cast<char*>("/bin/ps"),        const_cast<char*>("-o"),
                    const_cast<char*>("comm="),          const_cast<char*>("-p"),
                    const_cast<char*>(pid_text.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/bin/ps", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end right after the spawn, so the read loop sees end of file once
    // ps exits.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }
    std::string output;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
            // Reading stops once more than 64 KiB has arrived.
            if (output.size() > 65536) break;
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    // Reaps the child, retrying on interruption; its exit status is not looked at, so whatever ps
    // printed is returned.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return valid_utf8(std::move(output));
}

}  // namespace

InputProcessWalk::InputProcessWalk(std::vector<InputProcess> candidates, pid_t own_pid)
    : candidates_(std::move(candidates)), own_pid_(own_pid) {}

// Each call resumes after the last candidate examined, so a caller can stop early without running
// ps for the rest. The server's binary name is preferred; ps runs only when that is absent or
// empty. Nullopt means the list is exhausted.
std::optional<std::string> InputProcessWalk::next_audio_input_process() {
    while (next_ < candidates_.size()) {
        const InputProcess& p = candidates_[next_++];
        // This process's own recorders are never reported.
        if (p.pid == own_pid_) continue;
        if (p.binary) {
            std::string name = valid_utf8(*p.binary);
            if (!name.empty()) return name;
        }
        auto output = ps_name(p.pid);
        // A candidate ps cannot name, or names only with whitespace, is skipped.
        if (!output) continue;
        const std::string text = trim(*output);
        if (text.empty()) continue;
        // Only the last path component is returned: "/usr/lib/app/app" gives "app".
        const auto slash = text.rfind('/');
        return slash == std::string::npos ? text : text.substr(slash + 1);
    }
    return std::nullopt;
}

namespace {

// State shared by one attempt's two listing callbacks: monitor source indices, uncorked
// source-outputs with their source, lists still unfinished, and whether either ended in error.
struct Listing {
    std::set<std::uint32_t> monitors;
    std::vector<std::pair<std::uint32_t, InputProcess>> outputs;  // (source index, process)
    int pending = 0;
    bool failed = false;
};

// Accepts only a whole non-negative decimal that fits in 31 bits; null, empty, trailing text or
// overflow give nullopt.
std::optional<pid_t> parse_pid(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(value);
}

}  // namespace

// A mainloop and a context on it, connected to the server (or failed to).
struct InputProcessLister::Connection {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    // Disconnects and releases the context before freeing the loop it runs on; either may be null
    // after a partial connect.
    ~Connection() {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_mainloop_free(loop);
    }
    // Runs the loop until `done`; false when the deadline passes or the loop fails first.
    template <typename Done>
    bool run_until(Done&& done, std::chrono::steady_clock::time_point deadline) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The 50'000 µs timeout makes each turn wait at most 50 ms, so the deadline is checked
            // at least that often.
            if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                return false;
        }
        return true;
    }
    bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }
    // Takes in what the server sent while nobody listened, such as its going away.
    void catch_up() {
        // Dispatches without blocking until nothing is pending, so a disconnect shows in the
        // context state before it is read.
        while (pa_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
    }
};

InputProcessLister::InputProcessLister(std::string server) : server_(std::move(server)) {}
InputProcessLister::~InputProcessLister() = default;

namespace {

std::unique_ptr<InputProcessLister::Connection> connect_to(
    const std::string& server, std::chrono::steady_clock::time_point deadline);

}  // namespace

// A kept connection still ready after catching up is reused; otherwise a new one is made, waiting
// at most five seconds.
bool InputProcessLister::answers() {
    if (connection_) connection_->catch_up();
    if (connection_ && connection_->ready()) return true;
    connection_.reset();
    connection_ = connect_to(server_, std::chrono::steady_clock::now() + kListingLimit);
    return connection_ != nullptr;
}

// Both lists are requested at once and share one deadline across attempts. A retry happens only
// when a kept connection has stopped being ready and time remains; a fresh connection's failure
// ends at once.
std::expected<std::vector<InputProcess>, std::string> InputProcessLister::list() {
    const auto deadline = std::chrono::steady_clock::now() + kListingLimit;
    // A kept connection may have gone stale since the last listing (the server restarted): one
    // that fails is replaced once by a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connection_) connection_->catch_up();
        if (connection_ && !connection_->ready()) connection_.reset();
        const bool kept = connection_ != nullptr;
        if (!connection_) connection_ = connect_to(server_, deadline);
        if (!connection_) return std::unexpected("the sound server doesn't answer");

        Connection& c = *connection_;
        Listing listing;
        // Each list's end marker decrements this once, so zero means both have finished.
        listing.pending = 2;
        pa_operation* sources = pa_context_get_source_info_list(
            c.context,
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* l = static_cast<Listing*>(userdata);
                if (eol != 0) {
                    if (eol < 0) l->failed = true;
                    --l->pending;
                    return;
                }
                // Only sources that monitor a sink are recorded; their recorders are filtered out
                // once both lists are in.
                if (info->monitor_of_sink != PA_INVALID_INDEX) l->monitors.insert(info->index);
            },
            &listing);
        pa_operation* outputs = pa_context_get_source_output_info_list(
            c.context,
            [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
                auto* l = static_cast<Listing*>(userdata);
                if (eol != 0) {
                    if (eol < 0) l->failed = true;
                    --l->pending;
                    return;
                }
                if (info->corked) return;
                InputProcess p;
                p.pid = parse_pid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID))
                            .value_or(-1);
                if (const char* binary =
                        pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY))
                    p.binary = binary;
                l->outputs.emplace_back(info->source, std::move(p));
            },
            &listing);
        // Success needs both requests issued, both lists finished before the deadline and neither
        // ending in error; a context gone bad also stops the wait.
        const bool done = sources && outputs &&
                          c.run_until(
                              [&] {
                                  return listing.pending <= 0 ||
                                         !PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context));
                              },
                              deadline) &&
                          listing.pending <= 0 && !listing.failed;
        // Unanswered requests must not call back into this listing once it is gone.
        for (pa_operation* op : {sources, outputs}) {
            if (!op) continue;
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        if (done) {
            std::vector<InputProcess> result;
            for (auto& [source, process] : listing.outputs)
                if (!listing.monitors.contains(source)) result.push_back(std::move(process));
            return result;
        }
        // What state the connection is left in is not known: the next listing starts afresh.
        const bool lost = !c.ready();
        connection_.reset();
        // A kept connection found dead after a server restart is tried once more with a new one;
        // that attempt has `kept` false, so it cannot repeat.
        if (!kept || !lost || std::chrono::steady_clock::now() > deadline) break;
    }
    return std::unexpected("the sound server didn't list its recorders");
}

namespace {

// Returns a connection only once its context is ready; any earlier failure or the deadline gives
// null, and the destructor releases what was built.
std::unique_ptr<InputProcessLister::Connection> connect_to(
    const std::string& server, std::chrono::steady_clock::time_point deadline) {
    auto c = std::make_unique<InputProcessLister::Connection>();
    c->loop = pa_mainloop_new();
    if (!c->loop) return nullptr;
    c->context = pa_context_new(pa_mainloop_get_api(c->loop), "Brisko call watcher");
    // An empty server lets the library pick its default; no server is spawned when none runs.
    if (!c->context || pa_context_connect(c->context, server.empty() ? nullptr : server.c_str(),
                                          PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    c->run_until(
        [&] {
            const auto state = pa_context_get_state(c->context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    return c->ready() ? std::move(c) : nullptr;
}

}  // namespace

// Any failure gives an empty list, the same as no recorders.
std::vector<InputProcess> list_input_processes(const std::string& server) {
    InputProcessLister lister(server);
    return lister.list().value_or(std::vector<InputProcess>{});
}

std::vector<std::string> audio_input_process_names(InputProcessLister& lister) {
    // Names of every recorder but this process, in the server's order.
    InputProcessWalk walk(lister.list().value_or(std::vector<InputProcess>{}), getpid());
    std::vector<std::string> names;
    while (auto name = walk.next_audio_input_process()) names.push_back(std::move(*name));
    return names;
}

std::vector<std::string> audio_input_process_names(const std::string& server) {
    InputProcessLister lister(server);
    return audio_input_process_names(lister);
}

}  // namespace meeting_audio
