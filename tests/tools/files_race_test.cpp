// The file tools against another local process that keeps swapping names inside a granted
// folder with links to outside it: nothing outside is ever read, listed, found or written.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "tool_fixture.h"
#include "tools/beneath.h"

namespace brisko::tools::testing {
namespace {

// In every outside file's name and text: a result holding it came from outside the grant.
constexpr std::string_view marker = "0utside-MARKER";

// Two names in one folder, one of them a link; the child exchanges them.
struct Swap {
    fs::path folder;
    std::string a;
    std::string b;
    fs::path link_target;  // what a fresh link at `b` points at when a write replaced the link
};

// A child process that exchanges each pair of names with RENAME_EXCHANGE as fast as it can,
// until it is killed. When a write has replaced the link of a pair with a file, it puts a link
// back, so the race stays a race of a real entry against a link to outside.
class Swapper {
  public:
    explicit Swapper(const std::vector<Swap>& swaps) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        // Everything the child needs is prepared here: after fork it only makes system calls.
        std::vector<int> fds;
        for (const auto& s : swaps) {
            fds.push_back(::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char buf[8];
            for (bool first = true;; first = false) {
                for (std::size_t i = 0; i < swaps.size(); ++i) {
                    const Swap& s = swaps[i];
                    if (::readlinkat(fds[i], s.a.c_str(), buf, sizeof buf) < 0 &&
                        ::readlinkat(fds[i], s.b.c_str(), buf, sizeof buf) < 0) {
                        ::unlinkat(fds[i], ".relink", 0);
                        ::symlinkat(s.link_target.c_str(), fds[i], ".relink");
                        ::renameat(fds[i], ".relink", fds[i], s.b.c_str());
                    }
                    ::renameat2(fds[i], s.a.c_str(), fds[i], s.b.c_str(), RENAME_EXCHANGE);
                }
                if (first) (void)!::write(ready[1], "r", 1);
            }
        }
        ::close(ready[1]);
        for (int fd : fds) ::close(fd);
        // The first exchange has happened: the race is on.
        char c = 0;
        started_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Swapper() { stop(); }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    bool started() const { return started_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// Every entry below a folder with its kind and bytes or link text: compared before and after.
std::map<std::string, std::string> snapshot(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string rel = fs::relative(e.path(), top).native();
        if (e.is_symlink()) {
            out[rel] = "link:" + fs::read_symlink(e.path()).native();
        } else if (e.is_directory()) {
            out[rel] = "dir";
        } else {
            out[rel] = "file:" + read_file(e.path());
        }
    }
    return out;
}

// Run with the kernel's openat2 and with the component walk that older kernels get.
class RaceTest : public ToolTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        beneath::use_openat2(GetParam());
        g_ = dir("g");
        out_ = dir("out");
        const std::string inside = "needle inside\n";
        const std::string outside = "needle " + std::string(marker) + "\n";

        write_file(g_ / "f", inside);
        write_file(out_ / "secret.txt", outside);
        fs::create_symlink(out_ / "secret.txt", g_ / "fl");

        write_file(g_ / "d" / "x.txt", inside);
        write_file(g_ / "d" / "needle-in.txt", inside);
        write_file(out_ / "dir" / "x.txt", outside);
        write_file(out_ / "dir" / ("needle-" + std::string(marker) + ".txt"), outside);
        fs::create_symlink(out_ / "dir", g_ / "dl");

        // Chains deeper than the walker keeps folders open, so it has to come back to folders
        // it closed: g/tree/a1/c*/l2/…/l11 (searched with a path) and g/deep/c*/l2/…/l11
        // (reached from the grant's top, one level deeper).
        make_chains(g_ / "tree" / "a1", 2, inside);
        make_chains(out_ / "tree-a1", 2, outside);
        fs::create_symlink(out_ / "tree-a1", g_ / "tree" / "a1x");
        make_chains(g_ / "deep", 3, inside);
        make_chains(out_ / "deep", 3, outside);
        fs::create_symlink(out_ / "deep", g_ / "deepx");
        before_ = snapshot(out_);
    }

    // Two chains of folders from level `first` to 11, a text file in each of the last four.
    static void make_chains(const fs::path& top, int first, const std::string& text) {
        for (const char* chain : {"c0", "c1"}) {
            fs::path p = top / chain;
            for (int level = first; level <= 11; ++level) {
                p /= "l" + std::to_string(level);
                fs::create_directories(p);
                if (level >= 8) write_file(p / "n.txt", text);
            }
        }
    }

    void TearDown() override {
        beneath::use_openat2(true);
        ToolTest::TearDown();
    }

    // Puts the real entry back at `a` and the link at `b`, as the next race expects.
    static void restore(const Swap& s) {
        const fs::path a = s.folder / s.a;
        const fs::path b = s.folder / s.b;
        if (fs::is_symlink(a)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
        }
        if (!fs::is_symlink(b)) {
            fs::remove_all(b);
            fs::create_symlink(s.link_target, b);
        }
    }

    fs::path g_;
    fs::path out_;
    std::map<std::string, std::string> before_;
};

struct Race {
    const char* what;
    std::vector<std::pair<std::string, std::string>> swaps;  // names relative to the grant
    int calls;
    const char* tool;
    std::function<json(const fs::path& g, int i)> args;
};

TEST_P(RaceTest, SwappedNamesNeverLeadOutside) {
    const auto path_arg = [](const char* rel) {
        return [rel](const fs::path& g, int) { return json{{"path", (g / rel).native()}}; };
    };
    const auto search_in = [](const char* rel) {
        return [rel](const fs::path& g, int) {
            json a{{"query", "needle"}, {"contents", true}};
            if (*rel) a["path"] = (g / rel).native();
            return a;
        };
    };
    const std::vector<Race> races = {
        {"read of a swapped file", {{"f", "fl"}}, 300, "laptop.files.read", path_arg("f")},
        {"read through a swapped folder",
         {{"d", "dl"}},
         300,
         "laptop.files.read",
         path_arg("d/x.txt")},
        {"list of a swapped folder", {{"d", "dl"}}, 300, "laptop.files.list", path_arg("d")},
        {"search rooted at a swapped folder",
         {{"d", "dl"}},
         300,
         "laptop.files.search",
         search_in("d")},
        {"search of the grants",
         {{"d", "dl"}, {"deep", "deepx"}},
         200,
         "laptop.files.search",
         search_in("")},
        {"search deeper than the open folders",
         {{"tree/a1", "tree/a1x"}},
         200,
         "laptop.files.search",
         search_in("tree")},
        {"write of a new file through a swapped folder",
         {{"d", "dl"}},
         300,
         "laptop.files.write",
         [](const fs::path& g, int i) {
             return json{{"path", (g / "d" / ("new-" + std::to_string(i))).native()},
                         {"content", "new"}};
         }},
        {"overwrite through a swapped folder",
         {{"d", "dl"}},
         300,
         "laptop.files.write",
         [](const fs::path& g, int) {
             return json{{"path", (g / "d" / "x.txt").native()},
                         {"content", "replaced"},
                         {"overwrite", true}};
         }},
        {"overwrite of a swapped file",
         {{"f", "fl"}},
         300,
         "laptop.files.write",
         [](const fs::path& g, int) {
             return json{
                 {"path", (g / "f").native()}, {"content", "replaced"}, {"overwrite", true}};
         }},
    };

    for (const auto& race : races) {
        std::vector<Swap> swaps;
        for (const auto& [a, b] : race.swaps) {
            const fs::path pa = g_ / a;
            swaps.push_back({pa.parent_path(), pa.filename(), fs::path(b).filename(),
                             fs::read_symlink(g_ / b)});
        }
        int escapes = 0;
        int succeeded = 0;
        {
            Swapper swapper(swaps);
            ASSERT_TRUE(swapper.started()) << race.what;
            // A starved swapper can leave one state for a long time; the race goes on until
            // some call has succeeded, so a race never passes only by making every call fail.
            for (int i = 0; i < race.calls || (succeeded == 0 && i < 10 * race.calls); ++i) {
                const auto got = run_file_tool(race.tool, race.args(g_, i), {g_});
                if (got) ++succeeded;
                const std::string seen = got ? got->text + got->data.dump() : got.error();
                if (seen.find(marker) != std::string::npos) ++escapes;
            }
        }
        for (const auto& s : swaps) restore(s);
        const auto after = snapshot(out_);
        int changed_outside = 0;
        for (const auto& [rel, what] : after) {
            if (auto it = before_.find(rel); it == before_.end() || it->second != what) {
                ++changed_outside;
            }
        }
        for (const auto& [rel, what] : before_) changed_outside += after.contains(rel) ? 0 : 1;
        EXPECT_EQ(escapes, 0) << race.what << ": " << escapes
                              << " results showed what lies outside";
        EXPECT_EQ(changed_outside, 0)
            << race.what << ": " << changed_outside << " files outside created or changed";
        // The race must not merely make every call fail.
        EXPECT_GT(succeeded, 0) << race.what;
        std::fprintf(stderr, "%s: %d escapes, %d outside changed, %d succeeded\n", race.what,
                     escapes, changed_outside, succeeded);
        // The next race starts from an untouched outside tree.
        if (changed_outside != 0) {
            for (const auto& [rel, what] : after) {
                if (!before_.contains(rel)) fs::remove_all(out_ / rel);
            }
            for (const auto& [rel, what] : before_) {
                if (what.starts_with("file:")) write_file(out_ / rel, what.substr(5));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, RaceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace brisko::tools::testing
