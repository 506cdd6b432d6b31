/*
 * Checks that Autostart writes and removes a desktop entry whose Exec line quotes the program path
 * and adds --background, that an entry marked Hidden=true reads as disabled until enable rewrites
 * it, and how desktop_exec_quote escapes text.
 */
#include "shell/autostart.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

namespace brisko {
namespace {

using test::TempDir;

TEST(Autostart, EnableDisableAndHidden) {
    TempDir dir;
    Autostart a(dir / "autostart" / "com.brisko.desktop.desktop", "/opt/my apps/brisko-desktop");
    EXPECT_EQ(a.is_enabled(), false);
    ASSERT_TRUE(a.enable().has_value());
    EXPECT_EQ(a.is_enabled(), true);
    const auto text = TempDir::read(a.entry());
    EXPECT_NE(text.find("Exec=\"/opt/my apps/brisko-desktop\" --background\n"), std::string::npos);
    ASSERT_TRUE(a.disable().has_value());
    EXPECT_EQ(a.is_enabled(), false);
    ASSERT_TRUE(a.disable().has_value());  // twice is fine
    TempDir::write(a.entry(), "[Desktop Entry]\nExec=x --background\nHidden=true\n");
    EXPECT_EQ(a.is_enabled(), false);
    ASSERT_TRUE(a.enable().has_value());
    EXPECT_EQ(a.is_enabled(), true);
}

TEST(Autostart, ExecQuoting) {
    EXPECT_EQ(desktop_exec_quote("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(desktop_exec_quote("/a\"$`\\"), "\"/a\\\"\\$\\`\\\\\"");
}

}  // namespace
}  // namespace brisko
