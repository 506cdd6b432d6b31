// laptop.files.search: terms, names and contents, skipped folders, depth and caps.
#include <fcntl.h>

#include <map>
#include <set>

#include "tool_fixture.h"

namespace brisko::tools::testing {
namespace {

// The tests expect matches shown as "~/g/…", so this granted folder sits at g inside the home
// folder the fixture sets up.
class SearchTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        g_ = dir("home/g");
    }
    // Only g_ is granted, so every search here walks that one folder unless a path narrows it.
    ToolResult search(const json& args) { return call("laptop.files.search", args, {g_}); }
    // Empty files, created quickly.
    void touch_many(const fs::path& folder, int n, const std::string& prefix) {
        fs::create_directories(folder);
        for (int i = 0; i < n; ++i) {
            // Names are the prefix plus an index, so prefix "f" with n = 3 gives f0, f1 and f2;
            // each file is opened only to create it and closed with no bytes written.
            const int fd = ::open((folder / (prefix + std::to_string(i))).c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    fs::path g_;
};

TEST_F(SearchTest, EveryTermInAnyCase) {
    write_file(g_ / "reports" / "q3-budget-2024.xlsx", "");
    write_file(g_ / "budget.xlsx", "");
    fs::create_directories(g_ / "Budget-2024-archive");
    write_file(g_ / "été-2024.txt", "");
    // The link's name holds both terms, yet it is not among the expected matches, while
    // budget.xlsx lacks "2024" and été-2024.txt lacks "budget".
    fs::create_symlink(g_ / "budget.xlsx", g_ / "budget-2024-link");

    // The double space still yields two terms, and the reply text echoes the query exactly as
    // given.
    const auto got = search({{"query", "Budget  2024"}});
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> paths;
    for (const auto& m : got->data["matches"]) paths.push_back(m["path"]);
    // Sorted because the order of the walk is not part of what is checked.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"~/g/Budget-2024-archive",
                                               "~/g/reports/q3-budget-2024.xlsx"}));
    EXPECT_TRUE(got->text.starts_with("2 matches for “Budget  2024”:\n"));
    // Folders carry a trailing slash in the text but not in the data's path.
    EXPECT_NE(got->text.find("- ~/g/Budget-2024-archive/\n"), std::string::npos);
    EXPECT_NE(got->text.find("- ~/g/reports/q3-budget-2024.xlsx\n"), std::string::npos);

    // "ÉTÉ" finds "été", so case is ignored beyond ASCII; a name match has a null line and dir
    // false.
    const auto unicode = search({{"query", "ÉTÉ"}});
    ASSERT_TRUE(unicode) << unicode.error();
    EXPECT_EQ(
        unicode->data,
        json({{"matches", {{{"dir", false}, {"line", nullptr}, {"path", "~/g/été-2024.txt"}}}}}));
}

TEST_F(SearchTest, ContentsGiveTheFirstMatchingLine) {
    const std::string long_line = std::string(100, 'a') + " needle " + std::string(192, 'b');
    write_file(g_ / "a.md", "nothing here\n   The Needle and the Haystack  \r\nneedle again\n");
    write_file(g_ / "long.txt", long_line + "\n");
    write_file(g_ / "big.txt", std::string(1'000'000, ' ') + "needle");
    write_file(g_ / "latin1.txt", "needle \xe9t\xe9\n");
    write_file(g_ / "split.txt", "haystack\nneedle\n");

    // Without contents only names are searched, and no name here holds "needle".
    const auto names_only = search({{"query", "needle"}});
    ASSERT_TRUE(names_only);
    EXPECT_EQ(names_only->text, "Nothing matched “needle” in the granted folders.");

    // Both terms must sit on one line: split.txt has them on separate lines and is left out; the
    // shown line loses its surrounding spaces and the \r.
    const auto got = search({{"query", "NEEDLE haystack"}, {"contents", true}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->text,
              "1 matches for “NEEDLE haystack”:\n- ~/g/a.md  — “The Needle and the Haystack”\n");

    // With the file itself as path nothing matches, since a root given as a path is never listed
    // as a match.
    const auto cut =
        search({{"query", "needle"}, {"contents", true}, {"path", (g_ / "long.txt").native()}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->text, "Nothing matched “needle” in the granted folders.");
    const auto in_folder = search({{"query", "needle"}, {"contents", true}});
    ASSERT_TRUE(in_folder);
    std::map<std::string, json> lines;
    for (const auto& m : in_folder->data["matches"]) lines[m["path"]] = m["line"];
    // Files of 1,000,000 bytes and more, and files that are not UTF-8, are not read.
    EXPECT_EQ(lines.size(), 3u);
    // long_line is 100 + 8 + 192 = 300 bytes; the line shown is its first 160, which still holds
    // the needle at byte 101.
    EXPECT_EQ(lines["~/g/long.txt"], long_line.substr(0, 160));
    // a.md, long.txt and split.txt make the three; split.txt shows "needle" without its newline.
    EXPECT_EQ(lines["~/g/split.txt"], "needle");
}

TEST_F(SearchTest, ContentMatchesUseFullLowerCasing) {
    // KELVIN SIGN lower-cases to "k", and capital I with dot to "i" and a combining dot.
    write_file(g_ / "kelvin.txt", "x\n\u212Aey holder\n");
    write_file(g_ / "dotted.txt", "\u0130STANBUL trip\n");
    write_file(g_ / "greek.txt", "ΟΔΟΣ\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"KEY", "~/g/kelvin.txt"}, {"i\u0307stanbul", "~/g/dotted.txt"}, {"οδος", "~/g/greek.txt"}};
    for (const auto& [query, path] : cases) {
        // Each query must find exactly one file, so the other two files must not match it.
        const auto got = search({{"query", query}, {"contents", true}});
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->data["matches"].size(), 1u) << query << ": " << got->text;
        EXPECT_EQ(got->data["matches"][0]["path"], path) << query;
    }
}

// Full lower-casing changes the length of some characters: Ω (OHM SIGN), K (KELVIN SIGN), Å
// (ANGSTROM SIGN) and ẞ lose bytes, İ gains one. The line shown is the one as written, also when
// the gains and losses before it add up to nothing.
TEST_F(SearchTest, TheMatchingLineIsTheOneAsWrittenWhenLowerCasingChangesLengths) {
    struct Case {
        const char* name;
        std::string content;
        std::string query;
        std::string line;
    };
    // Byte changes when lowered: Ω and Å lose 1, K loses 2, ẞ loses 1, İ gains 1; in the first
    // case three Ω take 3 bytes off before the target line and three İ add 3 on it, so by "target"
    // the total is zero again.
    const std::vector<Case> cases = {
        {"ohm_then_dotted_i", "\u2126\u2126\u2126 first line\n\u0130\u0130\u0130 target here\n",
         "target", "\u0130\u0130\u0130 target here"},
        {"kelvin_then_dotted_i", "\u212A first\n\u0130\u0130 second target\nthird\n", "target",
         "\u0130\u0130 second target"},
        {"angstrom_and_sharp_s", "\u212B\u1E9E\nx\n\u0130 y\n\u0130 target\n", "TARGET",
         "\u0130 target"},
        {"dotted_i_first", "\u0130\u0130\u0130\nabc\n\u2126\u2126\u2126 target\n", "target",
         "\u2126\u2126\u2126 target"},
        {"match_in_a_changed_word", "\u0130\n\u2126mega target \u212Aelvin\n", "\u03C9mega kelvin",
         "\u2126mega target \u212Aelvin"},
        {"only_shrinking", "\u212A\u212A\n\u212Aey target\n", "key", "\u212Aey target"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, passed as path, so only its notes.txt is searched.
        const fs::path folder = g_ / c.name;
        write_file(folder / "notes.txt", c.content);
        const auto got =
            search({{"query", c.query}, {"contents", true}, {"path", folder.native()}});
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        ASSERT_EQ(got->data["matches"].size(), 1u) << c.name << ": " << got->text;
        EXPECT_EQ(got->data["matches"][0]["line"], c.line) << c.name;
    }
}

TEST_F(SearchTest, SkippedFoldersAndDepth) {
    // These four folder names are skipped; a hidden entry like .find-me is not listed either.
    write_file(g_ / ".git" / "find-me", "");
    write_file(g_ / "node_modules" / "find-me", "");
    write_file(g_ / "target" / "find-me", "");
    write_file(g_ / "__pycache__" / "find-me", "");
    write_file(g_ / ".find-me", "");
    fs::path deep = g_;
    // The file from step d sits d + 1 levels down: d = 1 gives g/d1/find-me-2, and d = 11 gives
    // find-me-12 at level 12.
    for (int d = 1; d <= 13; ++d) {
        deep /= "d" + std::to_string(d);
        write_file(deep / ("find-me-" + std::to_string(d + 1)), "");
    }
    const auto got = search({{"query", "find-me"}});
    ASSERT_TRUE(got) << got.error();
    std::set<std::string> found;
    for (const auto& m : got->data["matches"])
        found.insert(fs::path(m["path"].get<std::string>()).filename());
    // Entries 12 levels below the root are seen; the 13th level is not.
    std::set<std::string> want;
    for (int d = 2; d <= 12; ++d) want.insert("find-me-" + std::to_string(d));
    EXPECT_EQ(found, want);

    // A root given as a path is never a match itself; a hidden root is still searched.
    const auto rooted = search({{"query", "d1"}, {"path", (g_ / "d1").native()}});
    ASSERT_TRUE(rooted);
    EXPECT_EQ(rooted->data["matches"].size(), 4u);  // d10 … d13 below it
    const auto hidden = search({{"query", "find"}, {"path", (g_ / ".git").native()}});
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->data["matches"].size(), 1u);
}

TEST_F(SearchTest, FoldersClosedOnTheWayDownAreReadWhenTheWalkComesBack) {
    // Eleven folders deep: more than the walker keeps open, so the upper ones are closed on the
    // way down and opened again for the files listed after their subfolder.
    fs::path level = g_ / "chain";
    std::set<std::string> want;
    // Three files at each of twelve levels make 36 matches, below the cap of 50.
    for (int depth = 1; depth <= 12; ++depth) {
        for (int i = 0; i < 3; ++i) {
            const fs::path file = level / ("n" + std::to_string(i) + ".txt");
            write_file(file, "a needle here\n");
            // Stored relative to g_ so they compare with the "~/g/"-stripped results below.
            want.insert(fs::relative(file, g_).native());
        }
        level /= "l" + std::to_string(depth);
    }
    const auto got =
        search({{"query", "needle"}, {"contents", true}, {"path", (g_ / "chain").native()}});
    ASSERT_TRUE(got) << got.error();
    std::set<std::string> found;
    for (const auto& m : got->data["matches"]) {
        EXPECT_EQ(m["line"], "a needle here");
        found.insert(m["path"].get<std::string>().substr(std::string("~/g/").size()));
    }
    EXPECT_EQ(found, want);
}

TEST_F(SearchTest, FiftyMatchesStopWithoutTheMark) {
    // 80 names all match, but the reply holds only 50.
    touch_many(g_, 80, "match-");
    const auto got = search({{"query", "match"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data["matches"].size(), 50u);
    EXPECT_TRUE(got->text.starts_with("50 matches for “match”:\n"));
    // Reaching the match cap is not reported as stopping early.
    EXPECT_EQ(got->text.find("Stopped early"), std::string::npos);
}

TEST_F(SearchTest, TwentyThousandEntriesStopEarly) {
    // 30,000 entries over two granted folders: the second folder is never reached.
    const fs::path second = dir("second");
    touch_many(g_ / "a", 15'000, "f");
    touch_many(second, 15'000, "found-");
    const auto got = call("laptop.files.search", {{"query", "zzz"}}, {g_, second});
    ASSERT_TRUE(got);
    // Hitting the entry cap adds a second line that tells the agent to narrow the search with
    // path.
    EXPECT_EQ(got->text,
              "Nothing matched “zzz” in the granted folders.\n"
              "(Stopped early: the folders are large. Narrow it with `path`.)\n");
}

TEST_F(SearchTest, Errors) {
    // Blank, null, numeric and empty queries all get the same error.
    for (const json& q : {json("   "), json(nullptr), json(12), json("")}) {
        EXPECT_EQ(search({{"query", q}}).error(), "say what to search for");
    }
    // With no grants the search fails before looking at the query's path.
    EXPECT_EQ(call("laptop.files.search", {{"query", "x"}}, {}).error(),
              "No folders are granted on this laptop yet. The person can add one in Brisko's "
              "laptop settings.");
    // A path in "~" form is accepted and quoted back as given.
    EXPECT_EQ(search({{"query", "x"}, {"path", "~/g/missing"}}).error(),
              "“~/g/missing” doesn't exist");
}

}  // namespace
}  // namespace brisko::tools::testing
