// The processes a program runs as, read from /proc: the program and all its descendants (a web
// view's web, network and sandbox helper processes), their memory and their share of a core.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brisko::bench {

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
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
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
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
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
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// CPU time in clock ticks (user and system) of one process; 0 when it is gone.
inline long long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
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

}  // namespace brisko::bench
