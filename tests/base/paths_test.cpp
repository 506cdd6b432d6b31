// The home folder, the components of a path, and the one home-relative form that every place
// showing a path uses.
#include "base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko {
namespace {

// The root is not a component: callers that must tell "/a" from "a" ask has_root.
TEST(PathComponents, DropEmptyAndDotPartsButNotTheRootQuestion) {
    struct Case {
        std::string_view path;
        bool root;
        std::vector<std::string_view> parts;
    };
    const Case cases[] = {
        {"", false, {}},
        {"/", true, {}},
        {"//", true, {}},
        {"/a//b/", true, {"a", "b"}},
        {"a/b", false, {"a", "b"}},
        {"./a", false, {".", "a"}},
        {"/./a", true, {"a"}},
        {"a/./b/.", false, {"a", "b"}},
        {"/a/../b", true, {"a", "..", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_root(c.path), c.root) << c.path;
        EXPECT_EQ(path_components(c.path), c.parts) << c.path;
    }
}

TEST(HomeRelative, ComponentWise) {
    struct Case {
        const char* path;
        const char* home;
        std::optional<std::string> rest;
    };
    const Case cases[] = {
        {"/Users/p/Docs", "/Users/p", "Docs"}, {"/Users/pete", "/Users/p", std::nullopt},
        {"/Users/p", "/Users/p/", ""},         {"/Users/p/a/b/", "/Users/p", "a/b"},
        {"/etc", "/Users/p", std::nullopt},    {"/Users/p/./a//b", "/Users/p", "a/b"},
        {"/Users/p", "", std::nullopt},        {"Users/p", "/Users/p", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(home_relative(c.path, c.home), c.rest) << c.path;
}

// The folder list writes the home folder itself as "~/", a grant label and tool output as "~";
// everything else reads the same in both.
TEST(HomeDisplay, OneFormInEveryPlace) {
    struct Case {
        const char* path;
        const char* home;
        const char* in_tools;        // HomeItself::tilde
        const char* in_folder_list;  // HomeItself::tilde_slash
    };
    const Case cases[] = {
        {"/home/ada", "/home/ada", "~", "~/"},
        {"/home/ada/", "/home/ada", "~", "~/"},
        {"/home/ada", "/home/ada/", "~", "~/"},
        {"/home/ada/Docs", "/home/ada", "~/Docs", "~/Docs"},
        {"/home/ada/Docs/", "/home/ada//", "~/Docs", "~/Docs"},
        {"/home/ada/a/b.txt", "/home/ada", "~/a/b.txt", "~/a/b.txt"},
        {"/home/ada2", "/home/ada", "/home/ada2", "/home/ada2"},
        {"/home/ada2/x", "/home/ada", "/home/ada2/x", "/home/ada2/x"},
        {"/home", "/home/ada", "/home", "/home"},
        {"/", "/", "~", "~/"},
        {"/etc/hosts", "/", "~/etc/hosts", "~/etc/hosts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(home_display(c.path, c.home, HomeItself::tilde), c.in_tools) << c.path;
        EXPECT_EQ(home_display(c.path, c.home, HomeItself::tilde_slash), c.in_folder_list)
            << c.path;
    }
}

class HomeDir : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) saved_ = h;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    std::optional<std::string> saved_;
};

TEST_F(HomeDir, HomeFirstThenTheUserDatabase) {
    ::setenv("HOME", "/srv/ada", 1);
    EXPECT_EQ(home_dir(), "/srv/ada");

    ::unsetenv("HOME");
    const auto from_database = home_dir();
    ASSERT_TRUE(from_database.has_value())
        << "this account has no home folder in the user database";
    EXPECT_FALSE(from_database->empty());
    EXPECT_EQ(user_db_home(), from_database);

    // An empty HOME says nothing, as an unset one.
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home_dir(), from_database);
}

}  // namespace
}  // namespace brisko
