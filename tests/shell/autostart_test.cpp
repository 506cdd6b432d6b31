#include "shell/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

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

// The entry is read back the way a session starts it: the key file's string value, the launcher's
// %% expansion, then the Exec line's shell-like quoting. argv[0] must be the program's path.
TEST(Autostart, AwkwardPathsReadBackWhole) {
    const std::vector<std::string> names = {
        "plain",       "with space",    "per%cent",     "%u",        "back\\slash",
        "dollar$HOME", "double\"quote", "single'quote", "back`tick", "tab\there",
        "line\nbreak", "trailing\\",    "\\\"$`%%",     "ünïcode ✓", " leading space",
    };
    for (const auto& name : names) {
        TempDir dir;
        const std::filesystem::path exe = dir / "my apps" / name / "brisko-desktop";
        // A real program at that path, so GLib's own loader can check the entry names it.
        TempDir::write(exe, "#!/bin/sh\n");
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        Autostart a(dir / "autostart" / "com.brisko.desktop.desktop", exe);
        ASSERT_TRUE(a.enable().has_value()) << name;
        EXPECT_EQ(a.is_enabled(), true) << name;

        GKeyFile* kf = g_key_file_new();
        GError* error = nullptr;
        ASSERT_TRUE(g_key_file_load_from_file(kf, a.entry().c_str(), G_KEY_FILE_NONE, &error))
            << name << ": " << error->message;
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &error);
        ASSERT_NE(exec, nullptr) << name << ": " << error->message;
        g_key_file_free(kf);
        // What a launcher does before splitting: %% stands for one %, and no other field code
        // may appear.
        std::string expanded;
        for (const char* p = exec; *p != '\0'; ++p) {
            if (*p == '%') {
                ASSERT_EQ(p[1], '%') << name << ": " << exec;
                ++p;
            }
            expanded += *p;
        }
        int argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error))
            << name << ": " << error->message;
        ASSERT_EQ(argc, 2) << name << ": " << exec;
        EXPECT_EQ(argv[0], exe.native()) << name << ": " << exec;
        EXPECT_STREQ(argv[1], "--background") << name;
        g_strfreev(argv);

        // GLib's desktop-entry loader checks that the program exists; it does not expand %%
        // before that check, so only paths without % can pass it.
        if (exe.native().find('%') == std::string::npos) {
            GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(a.entry().c_str());
            ASSERT_NE(info, nullptr) << name << ": " << exec;
            EXPECT_STREQ(g_app_info_get_commandline(G_APP_INFO(info)), exec) << name;
            g_object_unref(info);
        }
        g_free(exec);
    }
}

TEST(Autostart, StringEscaping) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    const Case cases[] = {
        {"\"/a b\" --background", "\"/a b\" --background"},
        {"\"/a\\$\"", "\"/a\\\\$\""},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {" x y", "\\sx y"},
        {"100%%", "100%%"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_string_escape(c.value), c.escaped) << c.value;
}

TEST(Autostart, ExecQuotingDoublesPercent) {
    EXPECT_EQ(desktop_exec_quote("/a%b/%u"), "\"/a%%b/%%u\"");
}

TEST(Autostart, RefusesAPathThatIsNotUtf8) {
    TempDir dir;
    Autostart a(dir / "autostart" / "com.brisko.desktop.desktop", "/opt/\xff/brisko-desktop");
    const auto got = a.enable();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "the program's path is not valid UTF-8, so a login entry can't name it");
    EXPECT_FALSE(std::filesystem::exists(a.entry()));
}

}  // namespace
}  // namespace brisko
