// Linked into the test programs that run commands through the person's login shell (`$SHELL
// -lc`): they start it as /bin/sh with a home folder of their own, so the login profile of
// whoever runs the tests (one that prints, waits on a lock or changes the environment) cannot
// change what the tests see. Set before main(), before any test reads either variable.
#include <stdlib.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace {

struct LoginShellHome {
    LoginShellHome() {
        home = brisko::test::make_temp_dir("test-home");
        if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
        ::setenv("SHELL", "/bin/sh", 1);
    }
    ~LoginShellHome() { brisko::test::remove_temp_dir(home); }
    std::filesystem::path home;
};

const LoginShellHome login_shell_home;

}  // namespace
