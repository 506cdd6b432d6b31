// session.json: the refresh token as plain text, private from the first byte, never written
// through a link.
#include "auth/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "auth_test_support.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileTokenStore, WritesTheTokenAloneWithMode0600InAFolderItCreates) {
    auto dir = make_temp_dir("store");
    auto file = dir / "deep" / "er" / "session.json";
    auto store = make_file_token_store(file);
    ASSERT_TRUE(store->write("rt-1").has_value());
    EXPECT_EQ(slurp(file), "rt-1");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Replaced in place, still private, no temporary file left behind.
    ASSERT_TRUE(store->write("rt-2").has_value());
    EXPECT_EQ(store->read(), "rt-2");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
    ASSERT_TRUE(store->remove().has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(store->remove().has_value());  // nothing to remove is fine
    fs::remove_all(dir);
}

TEST(FileTokenStore, ReadsTrimmedAndTreatsBlankAsNone) {
    auto dir = make_temp_dir("store");
    auto file = dir / "session.json";
    struct Case {
        std::string content;
        std::optional<std::string> token;
    };
    for (const auto& c :
         {Case{"rt-1\n", "rt-1"}, Case{"  rt-2 \r\n\t", "rt-2"}, Case{"\n", {}}, Case{"", {}}}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(make_file_token_store(file)->read(), c.token) << c.content;
    }
    fs::remove(file);
    EXPECT_EQ(make_file_token_store(file)->read(), std::nullopt);
    fs::remove_all(dir);
}

// A link planted at session.json is neither read through nor written through.
TEST(FileTokenStore, NeverFollowsALink) {
    auto dir = make_temp_dir("store");
    auto target = dir / "elsewhere";
    std::ofstream(target) << "someone else's file";
    auto file = dir / "session.json";
    fs::create_symlink(target, file);
    auto store = make_file_token_store(file);
    EXPECT_EQ(store->read(), std::nullopt);
    ASSERT_TRUE(store->write("rt-1").has_value());
    EXPECT_EQ(slurp(target), "someone else's file");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(slurp(file), "rt-1");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace brisko::test
