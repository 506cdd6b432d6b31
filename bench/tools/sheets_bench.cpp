// Memory and speed of laptop.files.read on spreadsheets.
//   sheets-bench [--rounds N]
// Writes the crafted workbooks of the tests (about 99 MiB of tiny XML elements each) and an
// honest workbook of 200,000 cells to a temporary folder. Each crafted workbook is read once in
// a child process of its own, whose peak resident size (wait4's ru_maxrss) is the figure; the
// honest workbook is also read N times in this process, and the median time is reported.
// A crafted workbook whose read does not end at the element limit as the tool's text says fails
// the run.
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
    return brisko::tools::run_file_tool("laptop.files.read",
                                        {{"path", (folder / file.filename()).native()}}, {folder});
}

std::string outcome(const brisko::tools::ToolResult& result) {
    if (!result) return "error: " + result.error();
    std::string first = result->text.substr(0, result->text.find('\n', 20));
    for (char& c : first) {
        if (c == '\n') c = '|';
    }
    return "ok, " + std::to_string(result->text.size()) + " bytes: " + first.substr(0, 60);
}

// What the tool gives of each crafted workbook under the real element limit: a flooded part
// ends its read with the reader's too-big text, and an unreadable sheet is left out.
const char* expected_outcome(const std::string& file) {
    if (file == "flood-sheet.xlsx") return "## Sheet: After\nafter\n\n";
    if (file == "flood-strings.xlsx")
        return "error: couldn't open the spreadsheet: the workbook is too big to read: "
               "xl/sharedStrings.xml has more than 8000000 elements";
    if (file == "flood.ods")
        return "error: couldn't open the spreadsheet: the workbook is too big to read: "
               "content.xml has more than 8000000 elements";
    return nullptr;
}

int one_read(const fs::path& file) {
    const auto start = Clock::now();
    const auto result = read_once(file);
    std::printf("    read in %.0f ms; %s\n", ms_since(start), outcome(result).c_str());
    if (const char* want = expected_outcome(file.filename())) {
        const std::string got = result ? result->text : "error: " + result.error();
        if (got != want) {
            std::printf("    expected: %s\n", want);
            return 1;
        }
    }
    return 0;
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Fixture {
    const char* file;
    std::string (*make)();
};

const std::vector<Fixture> fixtures = {
    {"flood-sheet.xlsx", [] { return brisko::tools::testing::flood_sheet_xlsx(); }},
    {"flood-strings.xlsx", [] { return brisko::tools::testing::flood_strings_xlsx(); }},
    {"flood.ods", [] { return brisko::tools::testing::flood_ods(); }},
    {"honest-200k.xlsx", [] { return brisko::tools::testing::honest_xlsx(20'000, 10); }},
};

// Builds the workbooks in a child, so this process stays small: a child's peak counts the
// pages it shares with its parent until it starts its own program.
int make_fixtures(const fs::path& dir) {
    for (const auto& f : fixtures) write(dir / f.file, f.make());
    return 0;
}

int run_child(const std::vector<std::string>& args, rusage* usage) {
    const std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> all = {self};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    if (::wait4(pid, &status, 0, usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
        std::fprintf(stderr, "the child failed\n");
        std::exit(1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--one-read") return one_read(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--make") return make_fixtures(argv[2]);
    int rounds = 5;
    if (argc == 3 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2]));

    char dir_template[] = "/tmp/brisko-sheets-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = dir_template;
    rusage usage{};
    run_child({"--make", dir.native()}, &usage);
    bool over = false;
    std::printf("%-20s %10s %12s  (the child's read above each line)\n", "workbook", "file MB",
                "peak RSS MB");
    for (const auto& f : fixtures) {
        run_child({"--one-read", (dir / f.file).native()}, &usage);
        // ru_maxrss is in KiB.
        const double peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
        std::printf("%-20s %10.1f %12.1f\n", f.file,
                    static_cast<double>(fs::file_size(dir / f.file)) / 1e6, peak);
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
