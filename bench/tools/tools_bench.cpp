// Timed run of the file tools on generated data, side by side with single-threaded ripgrep.
//   tools-bench [--keep DIR]
// Builds a tree of 20,000 files (mixed sizes under 1 MB, a few UTF-8 ones) in a temporary
// folder, then times laptop.files.search with contents against `rg -j1 -i -F -l` for the same
// term, laptop.files.search by name over a tree 12 levels deep (deeper than the folders the
// walker keeps open, so it comes back to folders it closed), laptop.files.list of a
// 20,000-entry folder and laptop.files.read of a 1 MB file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/tools.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int folders = 80;
constexpr int files_per_folder = 250;  // 20,000 files
constexpr const char* term = "Zanzibar";
constexpr int planted = 20;  // files holding the term: fewer than the 50-match cap

const char* const words[] = {"budget",   "report", "meeting", "laptop", "quarter", "summary",
                             "invoice",  "travel", "project", "draft",  "review",  "notes",
                             "customer", "design", "release", "coffee", "window",  "garden"};

std::string text_of_size(std::mt19937_64& rng, std::size_t size, bool utf8) {
    std::string out;
    out.reserve(size + 80);
    std::uniform_int_distribution<int> pick(0, std::size(words) - 1);
    std::size_t line = 0;
    while (out.size() < size) {
        out += words[pick(rng)];
        if (utf8 && pick(rng) == 0) out += " café déjà-vu";
        line += 8;
        if (line > 60) {
            out += '\n';
            line = 0;
        } else {
            out += ' ';
        }
    }
    out.resize(size);
    return out;
}

std::size_t pick_size(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> bucket(0, 99);
    const int b = bucket(rng);
    if (b < 70) return std::uniform_int_distribution<std::size_t>(200, 8'000)(rng);
    if (b < 97) return std::uniform_int_distribution<std::size_t>(8'000, 64'000)(rng);
    return std::uniform_int_distribution<std::size_t>(64'000, 900'000)(rng);
}

std::uint64_t build_tree(const fs::path& root) {
    std::mt19937_64 rng(42);
    std::uint64_t bytes = 0;
    std::vector<int> plant(folders * files_per_folder, 0);
    for (int i = 0; i < planted; ++i) plant[(i * 997 + 13) % plant.size()] = 1;
    for (int d = 0; d < folders; ++d) {
        const fs::path folder = root / ("dir-" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < files_per_folder; ++f) {
            const int index = d * files_per_folder + f;
            std::string content = text_of_size(rng, pick_size(rng), index % 10 == 0);
            // The term near the end, so a reader must get through the file to find it.
            if (plant[index]) content.replace(content.size() - 20, 8, term);
            std::ofstream(folder / ("file-" + std::to_string(f) + ".txt"), std::ios::binary)
                << content;
            bytes += content.size();
        }
    }
    return bytes;
}

// Two folders and two files in every folder down to 12 levels: 8,190 folders, 16,380 files.
void build_deep_tree(const fs::path& folder, int levels) {
    fs::create_directories(folder);
    for (int f = 0; f < 2; ++f) std::ofstream(folder / ("note-" + std::to_string(f) + ".txt")) << f;
    if (levels == 0) return;
    for (int d = 0; d < 2; ++d)
        build_deep_tree(folder / ("level-" + std::to_string(d)), levels - 1);
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs a program with output to /dev/null; returns the wall time in seconds.
double run_program(std::vector<std::string> argv_text) {
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double took = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> keep;
    if (argc == 3 && std::string_view(argv[1]) == "--keep") keep = argv[2];
    fs::path root;
    if (keep) {
        root = *keep;
    } else {
        char tmpl[] = "/tmp/brisko-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        root = tmpl;
    }
    root = fs::canonical(root);
    const fs::path tree = root / "tree";
    std::uint64_t bytes = 0;
    if (!fs::exists(tree)) {
        const auto t = Clock::now();
        bytes = build_tree(tree);
        std::printf("built %d files, %.1f MB, in %.1f s\n", folders * files_per_folder,
                    static_cast<double>(bytes) / 1e6, seconds_since(t));
    }

    const std::vector<fs::path> grants = {tree};
    const nlohmann::json args = {{"query", term}, {"contents", true}};
    const bool have_rg = run_program({"rg", "--version"}) >= 0;

    // Warm the page cache for both.
    auto result = brisko::tools::run_file_tool("laptop.files.search", args, grants);
    if (!result) {
        std::printf("search failed: %s\n", result.error().c_str());
        return 1;
    }
    std::printf("search found %zu matches (of %d planted)\n", result->data["matches"].size(),
                planted);
    if (have_rg) run_program({"rg", "-j1", "-i", "-F", "-l", term, tree.native()});

    std::vector<double> ours, theirs;
    for (int round = 0; round < 5; ++round) {
        const auto t = Clock::now();
        result = brisko::tools::run_file_tool("laptop.files.search", args, grants);
        ours.push_back(seconds_since(t));
        if (have_rg)
            theirs.push_back(run_program({"rg", "-j1", "-i", "-F", "-l", term, tree.native()}));
    }
    std::printf("laptop.files.search contents=true: median %.3f s over 5 runs\n", median(ours));
    if (have_rg) {
        std::printf("rg -j1 -i -F -l:                   median %.3f s over 5 runs\n",
                    median(theirs));
        std::printf("ratio search / rg: %.2fx (target: at most 1.5x)\n",
                    median(ours) / median(theirs));
    } else {
        std::printf("rg not found: install ripgrep for the comparison\n");
    }

    // Names only, over the deep tree; the walk stops at 20,000 entries.
    const fs::path deep = root / "deep";
    if (!fs::exists(deep)) build_deep_tree(deep, 12);
    const nlohmann::json by_name = {{"query", "nothing-is-called-this"}};
    std::vector<double> deep_times;
    for (int round = 0; round < 6; ++round) {
        const auto t = Clock::now();
        const auto found = brisko::tools::run_file_tool("laptop.files.search", by_name, {deep});
        if (round > 0) deep_times.push_back(seconds_since(t));  // the first warms the cache
        if (!found) std::printf("deep search failed: %s\n", found.error().c_str());
    }
    std::printf("laptop.files.search by name, 12 levels deep: median %.1f ms over 5 runs\n",
                median(deep_times) * 1e3);

    // A folder of 20,000 entries and a 1 MB file.
    const fs::path flat = root / "flat";
    if (!fs::exists(flat)) {
        fs::create_directories(flat);
        for (int i = 0; i < 20'000; ++i)
            std::ofstream(flat / ("entry-" + std::to_string(i) + ".txt")) << i;
    }
    const fs::path big = root / "one-megabyte.txt";
    if (!fs::exists(big)) {
        std::mt19937_64 rng(7);
        std::ofstream(big, std::ios::binary) << text_of_size(rng, 1'000'000, false);
    }
    std::vector<double> list_times, read_times;
    for (int round = 0; round < 5; ++round) {
        auto t = Clock::now();
        const auto listed =
            brisko::tools::run_file_tool("laptop.files.list", {{"path", flat.native()}}, {root});
        list_times.push_back(seconds_since(t));
        if (!listed) std::printf("list failed: %s\n", listed.error().c_str());
        t = Clock::now();
        const auto read =
            brisko::tools::run_file_tool("laptop.files.read", {{"path", big.native()}}, {root});
        read_times.push_back(seconds_since(t));
        if (!read) std::printf("read failed: %s\n", read.error().c_str());
    }
    std::printf("laptop.files.list of 20,000 entries: median %.1f ms\n", median(list_times) * 1e3);
    std::printf("laptop.files.read of a 1 MB file:   median %.2f ms\n", median(read_times) * 1e3);

    if (!keep) fs::remove_all(root);
    return 0;
}
