// laptop.files.list: granted folders, one folder's entries, order, limits and links.
#include <regex>

#include "tool_fixture.h"

namespace brisko::tools::testing {
namespace {

// Adds nothing to ToolTest, so these tests differ only in their suite name.
class ListTest : public ToolTest {};

TEST_F(ListTest, GrantedFoldersWithOneThatCannotBeListed) {
    const fs::path a = dir("home/a");
    const fs::path gone = dir("gone");
    write_file(a / "x.txt", "x");
    write_file(a / ".hidden", "h");
    // The folder is granted but removed before the call, so it still appears, under its full path,
    // with 0 items; the hidden file is counted, giving ~/a its 2 items.
    fs::remove(gone);
    // No path, a blank path, a number and null all get the list of granted folders rather than an
    // error.
    for (const json& args :
         {json::object(), json{{"path", "  "}}, json{{"path", 7}}, json(nullptr)}) {
        const auto got = call("laptop.files.list", args, {a, gone});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->text, "Folders granted on this laptop:\n- ~/a  (2 items)\n- " +
                                 gone.native() + "  (0 items)\n");
        EXPECT_EQ(
            got->data,
            json({{"granted_folders",
                   {{{"items", 2}, {"path", "~/a"}}, {{"items", 0}, {"path", gone.native()}}}}}));
    }
    // With no grants the call fails and the message tells where to add one.
    EXPECT_EQ(call("laptop.files.list", json::object(), {}).error(),
              "No folders are granted on this laptop yet. The person can add one in Brisko's "
              "laptop settings.");
}

// One entry is "1 item", in the granted folders' lines and in a folder's own listing.
TEST_F(ListTest, OneItemIsSingular) {
    const fs::path a = dir("home/one");
    const fs::path b = dir("home/none");
    write_file(a / "x.txt", "x");
    const auto granted = call("laptop.files.list", json::object(), {a, b});
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(granted->text,
              "Folders granted on this laptop:\n- ~/one  (1 item)\n- ~/none  (0 items)\n");
    const auto listed = call("laptop.files.list", {{"path", a.native()}}, {a});
    ASSERT_TRUE(listed) << listed.error();
    // Only the start is checked, since each entry's line ends with its modification time.
    EXPECT_TRUE(listed->text.starts_with("~/one (1 item)\n  x.txt  ")) << listed->text;
}

TEST_F(ListTest, FoldersFirstThenUnicodeLowerCaseOrder) {
    const fs::path g = dir("g");
    fs::create_directories(g / "Zeta");
    fs::create_directories(g / "ábaco");
    // 1536 bytes is 1.5 KB and must show as "2 KB" in the line the regex below matches.
    write_file(g / "alpha.txt", std::string(1536, 'a'));
    write_file(g / "Beta.txt", "");
    write_file(g / "ÉTÉ.txt", "");
    write_file(g / "zulu.txt", "");
    // A name that isn't valid UTF-8 comes back with U+FFFD in place of the bad byte.
    write_file(g / "bad\xff.txt", "");
    // A link to a folder is not followed: it sorts among the files, is marked "(link)" and has dir
    // false.
    fs::create_symlink(g / "Zeta", g / "link-to-dir");

    const auto got = call("laptop.files.list", {{"path", g.native()}}, {g});
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> names;
    for (const auto& e : got->data["entries"]) names.push_back(e["name"]);
    // Lower-cased names compared by bytes: "é" (0xC3…) sorts after every ASCII letter.
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "ábaco", "alpha.txt", "bad\uFFFD.txt",
                                               "Beta.txt", "link-to-dir", "zulu.txt", "ÉTÉ.txt"}));
    const std::regex line(R"(  alpha\.txt  2 KB  \d{4}-\d\d-\d\d \d\d:\d\d\n)");
    EXPECT_TRUE(std::regex_search(got->text, line)) << got->text;
    EXPECT_TRUE(got->text.starts_with(g.native() + " (8 items)\n  Zeta/\n  ábaco/\n  alpha.txt  "));
    EXPECT_NE(got->text.find("\n  link-to-dir  (link)\n"), std::string::npos);

    // Index 5 in the expected order above is link-to-dir, and index 2 is alpha.txt.
    const json& link = got->data["entries"][5];
    EXPECT_EQ(link["dir"], false);
    EXPECT_EQ(link["link"], true);
    EXPECT_EQ(got->data["entries"][2]["bytes"], 1536);
    EXPECT_TRUE(got->data["entries"][2]["modified"].is_string());
    EXPECT_EQ(got->data["path"], g.native());
}

TEST_F(ListTest, FiveHundredLinesAndACount) {
    const fs::path g = dir("big");
    // Names built by appending: -Wrestrict (g++ 12 rule, README).
    for (int i = 0; i < 501; ++i)
        write_file(g / (std::string("f") += std::to_string(1000 + i)), "");
    // A trailing slash is accepted; the heading shows the path without it.
    const auto got = call("laptop.files.list", {{"path", g.native() + "/"}}, {g});
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->text.starts_with(g.native() + " (501 items)\n"));
    EXPECT_TRUE(got->text.ends_with("  f1499  0 B  " +
                                    got->data["entries"][499]["modified"].get<std::string>() +
                                    "\n  … and 1 more\n"));
    // A heading, 500 entry lines and one "… and 1 more" line make 502 line breaks, while data
    // holds only the 500 shown entries.
    EXPECT_EQ(std::count(got->text.begin(), got->text.end(), '\n'), 502);
    EXPECT_EQ(got->data["entries"].size(), 500u);
}

TEST_F(ListTest, PathErrors) {
    const fs::path g = dir("g");
    write_file(g / "file.txt", "x");
    const std::string file = (g / "file.txt").native();
    // A file given to the list tool is refused, with the name of the tool that reads files.
    EXPECT_EQ(call("laptop.files.list", {{"path", file}}, {g}).error(),
              "“" + file + "” is a file; use laptop.files.read");
    EXPECT_EQ(
        call("laptop.files.list", {{"path", "~x"}}, {g}).error(),
        "“~x” isn't a full path: use a path inside a granted folder, like ~/Documents/file.txt");
    EXPECT_EQ(call("laptop.files.list", {{"path", "/"}}, {g}).error(),
              "“/” is outside the folders the person granted on this laptop. Use "
              "laptop.files.list without a path to see them.");
}

// Tool names are matched exactly, so "List" with a capital is unknown too, through call and
// through run_tool alike.
TEST_F(ListTest, UnknownToolName) {
    EXPECT_EQ(call("laptop.files.delete", json::object(), {}).error(),
              "this version of the Brisko app can't do laptop.files.delete yet; update the app");
    EXPECT_EQ(run_tool("laptop.files.List", json::object(), {}).error(),
              "this version of the Brisko app can't do laptop.files.List yet; update the app");
}

}  // namespace
}  // namespace brisko::tools::testing
