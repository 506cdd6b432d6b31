// The processes a program runs as, read from /proc: the program and all its descendants (a web
// view's web, network and sandbox helper processes), their memory and their share of a core.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brisko::bench {

// The whole of a /proc file, or "" when it can't be read: a process may end between the open and
// the read, which then fails with ESRCH (a stream would throw).
inline std::string proc_text(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) out.clear();
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Parent of every live process, from /proc/<pid>/stat (the field after the closing parenthesis of
// the command name, which may itself hold blanks and parentheses).
inline std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const std::string text = proc_text("/proc/" + std::string(e->d_name) + "/stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    closedir(proc);
    return out;
}

inline std::vector<pid_t> tree(pid_t root) {
    const auto all = parents();
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, parent] : all) {
            if (parent == out[i]) out.push_back(pid);
        }
    }
    return out;
}

// One field of a process's smaps_rollup in kB ("Pss:", "Pss_Anon:"); 0 when it is gone or
// unreadable.
inline long rollup_kb(pid_t pid, const std::string& field) {
    std::istringstream rollup(proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string key;
    long value = 0;
    while (rollup >> key) {
        if (key == field) {
            rollup >> value;
            return value;
        }
        rollup.ignore(4096, '\n');
    }
    return 0;
}

inline long pss_kb(pid_t pid) { return rollup_kb(pid, "Pss:"); }

inline std::string command_name(pid_t pid) {
    std::istringstream comm(proc_text("/proc/" + std::to_string(pid) + "/comm"));
    std::string name;
    std::getline(comm, name);
    return name;
}

// CPU time in clock ticks (user and system) of one process; 0 when it is gone.
inline long long cpu_ticks(pid_t pid) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    return utime + stime;
}

// The share of one core that the process and its descendants use over `span`, in percent, in
// all and by command name.
struct CpuSample {
    double percent = 0;
    std::map<std::string, double> by_name;
};

// `wait` passes the time (by default a plain sleep; a program measuring itself turns its own
// main loop meanwhile).
inline CpuSample cpu_percent(
    pid_t root, std::chrono::seconds span,
    const std::function<void(std::chrono::seconds)>& wait = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
    }) {
    std::map<pid_t, long long> before;
    for (pid_t pid : tree(root)) before[pid] = cpu_ticks(pid);
    const auto start = std::chrono::steady_clock::now();
    wait(span);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double per_tick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    CpuSample out;
    for (pid_t pid : tree(root)) {
        // Processes that started meanwhile count from 0.
        const double share = static_cast<double>(cpu_ticks(pid) - before[pid]) * per_tick;
        out.percent += share;
        out.by_name[command_name(pid)] += share;
    }
    return out;
}

// The share of one core that the process and its descendants use, sampled every `step` over
// `span`: the mean over the whole span, and the worst stretch of `window` within it (a page that
// rests most of the time but works hard for some seconds every half minute shows there).
struct CpuTrace {
    CpuSample mean;
    double worst_window = 0;
};

// The CPU time the calling thread has used, in seconds.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `root` is the calling process: the time its thread spends reading /proc for each sample (a
// few ms a second on a busy machine) is taken off its share, which is the pages' cost.
inline CpuTrace cpu_trace(pid_t root, std::chrono::seconds span, std::chrono::seconds window,
                          std::chrono::seconds step,
                          const std::function<void(std::chrono::seconds)>& wait) {
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    // The ticks each process has used since the start; a process that ends keeps its last count.
    std::map<pid_t, long long> before;
    std::map<pid_t, long long> used;
    std::map<pid_t, std::string> names;
    double sampling = 0;  // seconds of this thread's CPU spent sampling
    double sampling_since = thread_cpu_seconds();
    for (pid_t pid : tree(root)) before[pid] = cpu_ticks(pid);
    sampling += thread_cpu_seconds() - sampling_since;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<double, double>> totals{{0.0, 0.0}};  // (seconds, ticks so far)
    while (std::chrono::steady_clock::now() - start < span) {
        wait(step);
        sampling_since = thread_cpu_seconds();
        for (pid_t pid : tree(root)) {
            const long long now = cpu_ticks(pid);
            // A process that started meanwhile counts from 0; a pid read as gone keeps its count.
            if (now > 0) used[pid] = std::max(used[pid], now - before[pid]);
            if (!names.contains(pid)) names[pid] = command_name(pid);
        }
        sampling += thread_cpu_seconds() - sampling_since;
        double sum = -sampling * ticks_per_second;
        for (const auto& [pid, ticks] : used) sum += static_cast<double>(ticks);
        totals.emplace_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), sum);
    }
    const double seconds = totals.back().first;
    CpuTrace out;
    for (const auto& [pid, ticks] : used) {
        double share = static_cast<double>(ticks) * 100.0 / ticks_per_second / seconds;
        if (pid == root) share = std::max(0.0, share - sampling * 100.0 / seconds);
        out.mean.percent += share;
        out.mean.by_name[names[pid]] += share;
    }
    const double window_seconds = std::chrono::duration<double>(window).count();
    for (std::size_t a = 0, b = 0; a < totals.size(); ++a) {
        while (b < totals.size() && totals[b].first - totals[a].first < window_seconds) ++b;
        if (b == totals.size()) break;
        const double share = (totals[b].second - totals[a].second) * 100.0 / ticks_per_second /
                             (totals[b].first - totals[a].first);
        out.worst_window = std::max(out.worst_window, share);
    }
    return out;
}

}  // namespace brisko::bench
