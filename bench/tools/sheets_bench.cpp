// Memory and speed of laptop.files.read on spreadsheets.
//   sheets-bench [--rounds N]
// Writes the crafted workbooks of the tests (about 99 MiB of tiny XML elements each) and an
// honest workbook of 200,000 cells to a temporary folder. Each crafted workbook is read once in
// a child process of its own, whose peak resident size (wait4's ru_maxrss) is the figure; the
// honest workbook is also read N times in this process, and the median time is reported.
//   sheets-bench --one-read FILE   (the child: one read, one line of outcome)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sheet_fixtures.h"
#include "tools/tools.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double target_mb = 256;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

brisko::tools::ToolResult read_once(const fs::path& file) {
    const fs::path folder = fs::canonical(file.parent_path());
    return brisko::tools::run_file_tool("laptop.files.read", {{"path", (folder / file.filename()).native()}},
                                        {folder});
}

std::string outcome(const brisko::tools::ToolResult& result) {
    if (!result) return "error: " + result.error();
    std::string first = result->text.substr(0, result->text.find('\n', 20));
    for (char& c : first) {
        if (c == '\n') c = '|';
    }
    return "ok, " + std::to_string(result->text.size()) + " bytes: " + first.substr(0, 60);
}

int one_read(const fs::path& file) {
    const auto start = Clock::now();
    const auto result = read_once(file);
    std::printf("%.0f ms; %s\n", ms_since(start), outcome(result).c_str());
    return 0;
}

// Peak resident size of a child doing one read, in MB (ru_maxrss is in KiB).
double child_peak_mb(const fs::path& file) {
    const std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> args = {self, "--one-read", file.native()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
        std::fprintf(stderr, "the reading child failed\n");
        std::exit(1);
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--one-read") return one_read(argv[2]);
    int rounds = 5;
    if (argc == 3 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2]));

    char dir_template[] = "/tmp/brisko-sheets-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = dir_template;
    using namespace brisko::tools::testing;
    struct Fixture {
        const char* file;
        std::string (*make)();
    };
    const std::vector<Fixture> crafted = {
        {"flood-sheet.xlsx", flood_sheet_xlsx},
        {"flood-strings.xlsx", flood_strings_xlsx},
        {"flood.ods", flood_ods},
        {"honest-200k.xlsx", [] { return honest_xlsx(20'000, 10); }},
    };
    bool over = false;
    std::printf("%-20s %10s %12s  %s\n", "workbook", "file MB", "peak RSS MB", "child's read");
    for (const auto& f : crafted) {
        const std::string bytes = f.make();
        write(dir / f.file, bytes);
        std::printf("%-20s %10.1f ", f.file, static_cast<double>(bytes.size()) / 1e6);
        const double peak = child_peak_mb(dir / f.file);
        std::printf("%12.1f\n", peak);
        over = over || peak > target_mb;
    }

    std::vector<double> times;
    std::string first;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const auto result = read_once(dir / "honest-200k.xlsx");
        times.push_back(ms_since(start));
        if (i == 0) first = outcome(result);
    }
    std::sort(times.begin(), times.end());
    std::printf("honest 200,000 cells: median %.1f ms, best %.1f ms over %d reads (%s)\n",
                times[times.size() / 2], times.front(), rounds, first.c_str());
    std::printf("peak memory target %.0f MB: %s\n", target_mb, over ? "MISSED" : "met");
    fs::remove_all(dir);
    return 0;
}
