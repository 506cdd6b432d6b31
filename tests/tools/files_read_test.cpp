// laptop.files.read on text: byte and character limits, binary detection, non-regular files.
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "tool_fixture.h"

namespace brisko::tools::testing {
namespace {

constexpr std::string_view marker = "\n[… the rest of the file is not shown]";

class ReadTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        g_ = dir("g");
    }
    ToolResult read(const std::string& name) {
        return call("laptop.files.read", {{"path", (g_ / name).native()}}, {g_});
    }
    fs::path g_;
};

TEST_F(ReadTest, LimitsAndMarkers) {
    std::string four_byte;
    for (int i = 0; i < 225'000; ++i) four_byte += "😀";  // 900,000 bytes
    std::string late_nul(800'000, 'a');
    late_nul += std::string(1, '\0') + "tail";
    struct Case {
        std::string name;
        std::string content;
        std::string want_text;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"small.txt", "hello\r\nworld", "hello\r\nworld", false},
        {"empty", "", "", false},
        // 200,000 characters of a 1,000,000-byte file: cut, so marked and flagged.
        {"million.txt", std::string(1'000'000, 'x'),
         std::string(200'000, 'x') + std::string(marker), true},
        // 800,000 bytes hold exactly 200,000 four-byte characters: not cut, but the file is longer.
        {"emoji.txt", four_byte, four_byte.substr(0, 800'000) + std::string(marker), false},
        // A zero byte past the first 800,000 bytes is never seen.
        {"late-nul.log", late_nul, std::string(200'000, 'a') + std::string(marker), true},
    };
    for (const auto& c : cases) {
        write_file(g_ / c.name, c.content);
        const auto got = read(c.name);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(got->text, c.want_text) << c.name;
        EXPECT_EQ(got->data, json({{"bytes", c.content.size()},
                                   {"kind", "text"},
                                   {"path", (g_ / c.name).native()},
                                   {"truncated", c.truncated}}))
            << c.name;
    }
}

TEST_F(ReadTest, BinaryDetection) {
    // 100 bytes with 5 invalid ones is text (5 is not above 100 / 20); with 6 it is binary.
    std::string five(95, 'a'), six(94, 'a');
    five += std::string(5, '\xff');
    six += std::string(6, '\xff');
    write_file(g_ / "five.txt", five);
    write_file(g_ / "six.DAT", six);
    write_file(g_ / "nul", std::string("ab\0cd", 5));
    write_file(g_ / "pic.PNG", std::string("\x89PNG\0\0", 6));
    // One invalid byte and five U+FFFD of the file's own: six in the decoded text of 100 bytes.
    std::string own = "\xff";
    for (int i = 0; i < 5; ++i) own += "\uFFFD";
    own += std::string(100 - own.size(), 'a');
    write_file(g_ / "own.bin", own);
    // Valid UTF-8 is text, however many U+FFFD it holds.
    std::string all_fffd;
    for (int i = 0; i < 50; ++i) all_fffd += "\uFFFD";
    write_file(g_ / "fffd.txt", all_fffd);

    const auto five_got = read("five.txt");
    ASSERT_TRUE(five_got) << five_got.error();
    EXPECT_EQ(five_got->text, std::string(95, 'a') + "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
    const auto fffd_got = read("fffd.txt");
    ASSERT_TRUE(fffd_got) << fffd_got.error();
    EXPECT_EQ(fffd_got->text, all_fffd);

    const std::vector<std::pair<std::string, std::string>> binary = {
        {"six.DAT", "dat file that can't be read as text (100 B)"},
        {"own.bin", "bin file that can't be read as text (100 B)"},
        {"nul", "binary file that can't be read as text (5 B)"},
        {"pic.PNG", "png file that can't be read as text (6 B)"},
    };
    for (const auto& [name, tail] : binary) {
        EXPECT_EQ(read(name).error(), "“" + (g_ / name).native() + "” is a " + tail) << name;
    }
}

TEST_F(ReadTest, FoldersPipesAndMissingFiles) {
    fs::create_directories(g_ / "sub");
    EXPECT_EQ(read("sub").error(),
              "“" + (g_ / "sub").native() + "” is a folder; use laptop.files.list");
    EXPECT_EQ(read("missing.txt").error(), "“" + (g_ / "missing.txt").native() + "” doesn't exist");
    EXPECT_EQ(call("laptop.files.read", json::object(), {g_}).error(), "no path given");
    EXPECT_EQ(call("laptop.files.read", {{"path", 12}}, {g_}).error(), "no path given");

    // A pipe with no writer would block a plain open or read forever.
    ASSERT_EQ(::mkfifo((g_ / "pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((g_ / "pipe.xlsx").c_str(), 0600), 0);
    for (const char* name : {"pipe.txt", "pipe.xlsx"}) {
        auto pending = std::async(std::launch::async, [&] { return read(name); });
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        EXPECT_EQ(pending.get().error(),
                  "“" + (g_ / name).native() + "” isn't a regular file, so it can't be read");
    }
}

TEST_F(ReadTest, LinksAreFollowedOnlyInsideGrants) {
    write_file(g_ / "real.txt", "inside");
    write_file(root_ / "secret.txt", "outside");
    fs::create_symlink(g_ / "real.txt", g_ / "alias.txt");
    fs::create_symlink(root_ / "secret.txt", g_ / "escape.txt");
    const auto alias = read("alias.txt");
    ASSERT_TRUE(alias) << alias.error();
    EXPECT_EQ(alias->text, "inside");
    EXPECT_EQ(alias->data["path"], (g_ / "real.txt").native());
    EXPECT_TRUE(read("escape.txt").error().find("is outside the folders") != std::string::npos);
}

}  // namespace
}  // namespace brisko::tools::testing
