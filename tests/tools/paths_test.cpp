// How agents' paths become real paths inside the granted folders.
#include <sys/stat.h>

#include "tool_fixture.h"
#include "tools/tools.h"

namespace brisko::tools::testing {
namespace {

std::string outside(std::string_view p) {
    return "“" + std::string(p) +
           "” is outside the folders the person granted on this laptop. Use laptop.files.list "
           "without a path to see them.";
}

constexpr std::string_view no_folders =
    "No folders are granted on this laptop yet. The person can add one in Brisko's laptop "
    "settings.";

// "{G}" stands for the granted folder, "{R}" for the test's root, "{H}" for the home folder.
std::string expand(std::string s, const fs::path& g, const fs::path& r, const fs::path& h) {
    for (auto [key, value] :
         {std::pair{"{G}", g.native()}, {"{R}", r.native()}, {"{H}", h.native()}}) {
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, 3, value);
    }
    return s;
}

class PathsTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        granted_ = dir("g");
        write_file(granted_ / "a.txt", "a");
        fs::create_directories(granted_ / "sub");
        write_file(root_ / "g-evil" / "x.txt", "x");
        write_file(root_ / "out" / "o.txt", "o");
        fs::create_symlink(root_ / "out", granted_ / "escape");
        fs::create_symlink(granted_ / "a.txt", granted_ / "inlink");
        write_file(home_ / "h.txt", "h");
    }
    fs::path granted_;
};

struct Case {
    const char* path;
    const char* want;  // the real path, or the error text with "!" in front
};

TEST_F(PathsTest, ResolveGrantedPath) {
    const std::vector<Case> cases = {
        {"{G}/a.txt", "{G}/a.txt"},
        {"  {G}/a.txt\t", "{G}/a.txt"},
        {"{G}/", "{G}"},
        {"{G}//sub/./", "{G}/sub"},
        {"{G}/inlink", "{G}/a.txt"},
        // Links and ".." that lead out of the grant are judged by where they end.
        {"{G}/escape/o.txt", "!outside"},
        {"{G}/../out/o.txt", "!outside"},
        {"{G}/../out/missing", "!outside"},
        {"{G}/sub/../../out/missing", "!outside"},
        // A sibling whose name starts with the grant's name is not inside it.
        {"{R}/g-evil/x.txt", "!outside"},
        {"{R}/g-evil/missing", "!outside"},
        {"{G}/missing", "!“{G}/missing” doesn't exist"},
        {"{G}/sub/../missing", "!“{G}/sub/../missing” doesn't exist"},
        {"{G}/a.txt/", "!“{G}/a.txt/” doesn't exist"},
        {"relative/x",
         "!“relative/x” isn't a full path: use a path inside a granted folder, like "
         "~/Documents/file.txt"},
        {"~x/file",
         "!“~x/file” isn't a full path: use a path inside a granted folder, like "
         "~/Documents/file.txt"},
        {"  ", "!no path given"},
        {"", "!no path given"},
        {"~/h.txt", "!outside"},
    };
    for (const auto& c : cases) {
        const std::string path = expand(c.path, granted_, root_, home_);
        std::string want = expand(c.want, granted_, root_, home_);
        if (want == "!outside") want = "!" + outside(path);
        const auto got = resolve_granted_path({granted_}, path);
        if (want.starts_with('!')) {
            ASSERT_FALSE(got) << path << " resolved to " << got->native();
            EXPECT_EQ(got.error(), want.substr(1)) << path;
        } else {
            ASSERT_TRUE(got) << path << ": " << got.error();
            EXPECT_EQ(got->native(), want) << path;
        }
    }
}

TEST_F(PathsTest, HomeFormsAndNoGrants) {
    const std::vector<fs::path> with_home = {granted_, real(home_)};
    EXPECT_EQ(resolve_granted_path(with_home, "~")->native(), real(home_));
    EXPECT_EQ(resolve_granted_path(with_home, " ~/h.txt ")->native(), real(home_ / "h.txt"));
    EXPECT_EQ(resolve_granted_path(with_home, "~\\h.txt")->native(), real(home_ / "h.txt"));
    EXPECT_EQ(resolve_tool_path("~/")->native(), home_.native() + "/");

    // With nothing granted every path gets the same sentence, existing or not.
    for (const char* p : {"/", "~/h.txt", "/no/such/file"}) {
        EXPECT_EQ(resolve_granted_path({}, p).error(), no_folders) << p;
        EXPECT_EQ(check_write_target({}, std::string(p) + "x").error(), no_folders) << p;
    }
}

TEST_F(PathsTest, NulBytesNeverReachTheSystem) {
    // "a.txt\0/../x" would name a.txt if the NUL cut the text.
    const std::string with_nul = granted_.native() + "/a.txt" + std::string(1, '\0') + "x";
    const auto got = resolve_granted_path({granted_}, with_nul);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().ends_with("” doesn't exist"));
}

TEST_F(PathsTest, CheckWriteTarget) {
    const std::vector<Case> cases = {
        {"{G}/new.txt", "{G}/new.txt"},
        {"{G}/a.txt", "{G}/a.txt"},
        {"{G}/notes/", "{G}/notes"},
        {"{G}/sub/./new.txt", "{G}/sub/new.txt"},
        {"{G}/sub/../new.txt", "{G}/new.txt"},
        {"/", "!“/” isn't a file path"},
        {"{G}/..", "!“{G}/..” isn't a file path"},
        {"{G}/sub", "!“{G}/sub” is a folder"},
        {"{G}/inlink", "!“{G}/inlink” is a link; Brisko doesn't write through links"},
        {"{G}/escape", "!“{G}/escape” is a link; Brisko doesn't write through links"},
        {"{G}/nope/new.txt", "!the folder for “{G}/nope/new.txt” doesn't exist"},
        {"{G}/escape/new.txt", "!outside"},
        {"{R}/out/new.txt", "!outside"},
        {"{R}/g-evil/new.txt", "!outside"},
        {"{R}/nope/new.txt", "!outside"},
        {"{R}/g", "!outside"},
    };
    for (const auto& c : cases) {
        const std::string path = expand(c.path, granted_, root_, home_);
        std::string want = expand(c.want, granted_, root_, home_);
        if (want == "!outside") want = "!" + outside(path);
        const auto got = check_write_target({granted_}, path);
        if (want.starts_with('!')) {
            ASSERT_FALSE(got) << path << " gave " << got->native();
            EXPECT_EQ(got.error(), want.substr(1)) << path;
        } else {
            ASSERT_TRUE(got) << path << ": " << got.error();
            EXPECT_EQ(got->native(), want) << path;
        }
    }
}

// A path is placed by the folder it is in, whether or not it exists: the part that exists by its
// real path, the rest as given; what can't be told apart from a way out is not placed at all.
TEST_F(PathsTest, PlacePath) {
    fs::create_symlink(root_ / "nowhere" / "yet", granted_ / "dangling");
    fs::create_symlink(granted_ / "loop-b", granted_ / "loop-a");
    fs::create_symlink(granted_ / "loop-a", granted_ / "loop-b");
    struct PlaceCase {
        const char* path;
        const char* want;  // the place, or "" for none
        std::size_t missing = 0;
    };
    const std::vector<PlaceCase> cases = {
        {"{G}/a.txt", "{G}/a.txt", 0},
        {"{G}/inlink", "{G}/a.txt", 0},
        {"{G}/missing.txt", "{G}/missing.txt", 1},
        {"  {G}//new/./deeper/x.txt/ ", "{G}/new/deeper/x.txt", 3},
        {"~/notes/x.txt", "{H}/notes/x.txt", 2},
        {"{G}/sub/../missing.txt", "{G}/missing.txt", 1},
        {"{G}/escape/../g/new.txt", "{G}/new.txt", 1},
        // A link on the way is followed to where it leads.
        {"{G}/escape/missing.txt", "{R}/out/missing.txt", 1},
        {"{G}/../out/missing", "{R}/out/missing", 1},
        {"{R}/g-evil/missing", "{R}/g-evil/missing", 1},
        {"{R}/gone/x.txt", "{R}/gone/x.txt", 2},
        // ".." past a missing folder, a name that exists but leads nowhere, a name under a file.
        {"{G}/missing/../a.txt", ""},
        {"{G}/missing/../../out/x", ""},
        {"{G}/new/sub/..", ""},
        {"{G}/dangling", ""},
        {"{G}/dangling/x.txt", ""},
        {"{G}/loop-a/x.txt", ""},
        {"{G}/a.txt/x", ""},
        {"relative/x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string path = expand(c.path, granted_, root_, home_);
        const std::string want = expand(c.want, granted_, root_, home_);
        const auto got = place_path(path);
        if (want.empty()) {
            EXPECT_FALSE(got) << path << " placed at " << got->path.native();
            continue;
        }
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->path.native(), want) << path;
        EXPECT_EQ(got->missing, c.missing) << path;
    }
    // "a.txt\0/../x" would name a.txt if the NUL cut the text.
    EXPECT_FALSE(place_path(granted_.native() + "/a.txt" + std::string(1, '\0') + "/../x"));
    // However deep the missing part, the place is found in a few steps.
    std::string deep = granted_.native() + "/sub";
    while (deep.size() < 3000) deep += "/d";
    const auto placed = place_path(deep + "/x.txt");
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->path.native(), deep + "/x.txt");
    EXPECT_EQ(placed->missing, (deep.size() - granted_.native().size() - 4) / 2 + 1);
}

TEST_F(PathsTest, TildePath) {
    // The home folder is compared by its real path, so a linked HOME still shows as "~".
    const fs::path link = root_ / "home-link";
    fs::create_symlink(home_, link);
    ::setenv("HOME", link.c_str(), 1);
    EXPECT_EQ(tilde_path(real(home_)), "~");
    EXPECT_EQ(tilde_path(real(home_) + "/"), "~");
    EXPECT_EQ(tilde_path(home_ / "docs" / "x.txt"), "~/docs/x.txt");
    EXPECT_EQ(tilde_path(root_ / "home-other"), (root_ / "home-other").native());
    EXPECT_EQ(tilde_path(home_ / "bad\xff"), "~/bad\xEF\xBF\xBD");
    EXPECT_EQ(tilde_path("/x/\xc3"), "/x/\xEF\xBF\xBD");
}

TEST(SizeText, StepsOf1024WithTiesToEven) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},           {512, "512 B"},         {1023, "1023 B"},
        {1024, "1 KB"},       {1536, "2 KB"},         {2560, "2 KB"},
        {1048575, "1024 KB"}, {1048576, "1.0 MB"},    {5242880, "5.0 MB"},
        {1572864, "1.5 MB"},  {1073741824, "1.0 GB"}, {~0ull, "17179869184.0 GB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(size_text(n), want) << n;
}

}  // namespace
}  // namespace brisko::tools::testing
