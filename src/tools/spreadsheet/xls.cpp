// xls: BIFF workbooks, read by the helper brisko-xls-reader (FreeXL) in a process of its own.
// The app starts it as a clean child (nothing of the app's other threads or descriptors reaches
// it) and bounds its time and the size of its answer.
#include "tools/spreadsheet/formats.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/spawn.h"
#include "base/text.h"
#include "tools/spreadsheet/xls_wire.h"

namespace brisko::tools::spreadsheet {
namespace {

constexpr const char* kReaderName = "brisko-xls-reader";

// The helper sits beside the app's binary in the build tree, and in the app's own libexec folder
// once installed (found from the binary's folder, so the installed tree can move as a whole);
// binaries elsewhere in the build tree (tests, tools) use the one the build made.
std::string reader_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const std::filesystem::path& candidate :
             {self.parent_path() / kReaderName,
              self.parent_path() / BRISKO_XLS_READER_FROM_BINDIR / kReaderName}) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal();
        }
    }
    return BRISKO_XLS_READER_FALLBACK;
}

// Starts the helper with `workbook` as its standard input and `out` as its standard output; its
// errors go where the app's go.
std::expected<pid_t, std::string> start_reader(int workbook, int out, const Limits& limits) {
    SpawnOptions options;
    const std::string path = reader_path();
    options.argv = {path, std::to_string(limits.max_text_bytes), std::to_string(limits.max_cells),
                    std::to_string(limits.xls_cpu_seconds),
                    std::to_string(limits.xls_memory_bytes)};
    options.in = ChildStream::from(workbook);
    options.out = ChildStream::from(out);
    options.err = ChildStream::inherit();
    auto child = spawn_process(options);
    if (!child) {
        return std::unexpected("couldn't start the xls reader: " + text::os_error(child.error()));
    }
    return child->pid;
}

enum class Read { Done, TimedOut, TooBig };

// Reads the helper's answer until it closes its end, the time is up or the answer grows past
// its bound.
Read read_answer(int fd, const Limits& limits, std::string& answer) {
    const auto deadline = std::chrono::steady_clock::now() + limits.xls_timeout;
    char buf[65536];
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return Read::TimedOut;
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc < 0 && errno != EINTR) return Read::Done;
        if (rc <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::Done;
        if (answer.size() + static_cast<std::size_t>(n) > limits.xls_answer_bytes) {
            return Read::TooBig;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

OpenResult open_xls(int fd, const Limits& limits) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(text::os_error(errno));
    Fd from_reader(pipe_fds[0]);
    Fd to_parent(pipe_fds[1]);
    const auto pid = start_reader(fd, to_parent.get(), limits);
    if (!pid) return std::unexpected(pid.error());
    to_parent.reset();

    std::string answer;
    const Read read = read_answer(from_reader.get(), limits, answer);
    from_reader.reset();
    if (read != Read::Done) ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (read == Read::TimedOut) return std::unexpected("the xls reader took too long on this file");
    if (read == Read::TooBig) return std::unexpected("the workbook is too big to read");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected("the xls reader failed on this file; it may be damaged");
    }
    return xls_wire::decode(answer, limits);
}

}  // namespace brisko::tools::spreadsheet
