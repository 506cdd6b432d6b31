// laptop.files.write: size limit, overwrite rules, modes kept, nothing half-written.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tool_fixture.h"

namespace brisko::tools::testing {
namespace {

class WriteTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        g_ = dir("g");
    }
    // Grants only g_, so any path outside it is refused.
    ToolResult write(const json& args) { return call("laptop.files.write", args, {g_}); }
    // Everything in the folder except what the test put there: temporary files left behind.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        // Names ending in ".brisko-tmp" are the temporary files a write uses; an empty list means
        // none stayed behind.
        for (const auto& e : fs::directory_iterator(g_)) {
            if (e.path().filename().native().ends_with(".brisko-tmp")) out.push_back(e.path());
        }
        return out;
    }
    fs::path g_;
};

TEST_F(WriteTest, SizeLimitComesBeforeThePath) {
    const std::string path = (g_ / "five.bin").native();
    // 5,242,880 is 5 × 1024 × 1024 bytes, the largest size accepted, shown as "5.0 MB".
    const auto ok = write({{"path", path}, {"content", std::string(5'242'880, 'x')}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->text, "Saved " + path + " (5.0 MB).");
    EXPECT_EQ(fs::file_size(path), 5'242'880u);

    // One byte more fails even with a path that would fail on its own.
    for (const json& p : {json("relative"), json("/elsewhere/x"), json(nullptr)}) {
        // Relative, outside and missing paths all get the size error, so size is checked first.
        EXPECT_EQ(write({{"path", p}, {"content", std::string(5'242'881, 'x')}}).error(),
                  "that's more than 5 MB; write smaller files");
    }
}

TEST_F(WriteTest, OverwriteRules) {
    const std::string path = (g_ / "notes.txt").native();
    const auto first = write({{"path", path}, {"content", "one"}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->text, "Saved " + path + " (3 B).");
    EXPECT_EQ(first->data, json({{"bytes", 3}, {"path", path}, {"replaced", false}}));

    const std::string exists = "“" + path + "” already exists. Pass overwrite: true to replace it.";
    // Only a JSON true allows replacing: no flag, the string "true", 1 and false are all refused,
    // and the file keeps "one".
    for (const json& overwrite : {json(nullptr), json("true"), json(1), json(false)}) {
        auto args = json{{"path", path}, {"content", "two"}};
        if (!overwrite.is_null()) args["overwrite"] = overwrite;
        EXPECT_EQ(write(args).error(), exists) << overwrite;
    }
    EXPECT_EQ(read_file(path), "one");

    const auto replaced = write({{"path", path}, {"content", "three"}, {"overwrite", true}});
    ASSERT_TRUE(replaced) << replaced.error();
    // A replace says "Replaced" where a new file says "Saved".
    EXPECT_EQ(replaced->text, "Replaced " + path + " (5 B).");
    EXPECT_EQ(replaced->data["replaced"], true);
    EXPECT_EQ(read_file(path), "three");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteTest, ReplacedFileKeepsItsMode) {
    const fs::path secret = g_ / "secret.env";
    write_file(secret, "old");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_TRUE(write({{"path", secret.native()}, {"content", "new"}, {"overwrite", true}}));
    struct stat st{};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A new file gets 0666 less the umask.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(write({{"path", (g_ / "fresh.txt").native()}, {"content", "x"}}));
    ::umask(old_mask);
    ASSERT_EQ(::stat((g_ / "fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(WriteTest, TargetsAndParents) {
    fs::create_directories(g_ / "x");
    // A trailing slash still names the file notes, not a folder.
    const auto trailing = write({{"path", (g_ / "x" / "notes").native() + "/"}, {"content", "n"}});
    ASSERT_TRUE(trailing) << trailing.error();
    EXPECT_EQ(read_file(g_ / "x" / "notes"), "n");

    // No content writes an empty file; parents are never created.
    ASSERT_TRUE(write({{"path", (g_ / "empty").native()}, {"content", 42}}));
    EXPECT_EQ(fs::file_size(g_ / "empty"), 0u);
    const std::string deep = (g_ / "no" / "such" / "f.txt").native();
    EXPECT_EQ(write({{"path", deep}}).error(), "the folder for “" + deep + "” doesn't exist");
    EXPECT_FALSE(fs::exists(g_ / "no"));

    // A name too long for its temporary file fails at creation and leaves nothing.
    const std::string longest = (g_ / std::string(250, 'n')).native();
    const auto too_long = write({{"path", longest}, {"content", "x"}});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "File name too long (os error 36)");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
    const fs::path target = g_ / "keep.txt";
    write_file(target, "original");
    // In a child limited to 1,000-byte files, the write of 5,000 bytes fails part way.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto got = run_file_tool(
            "laptop.files.write",
            {{"path", target.native()}, {"content", std::string(5000, 'z')}, {"overwrite", true}},
            {g_});
        ::_exit(!got && got.error() == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The target still holds its old bytes, so the partial write never reached it.
    EXPECT_EQ(read_file(target), "original");
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace brisko::tools::testing
