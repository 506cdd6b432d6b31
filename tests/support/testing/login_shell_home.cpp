// Linked into the test programs that run commands through the person's login shell (`$SHELL
// -lc`): they start it as /bin/sh with a home folder of their own, so the login profile of
// whoever runs the tests (one that prints, waits on a lock or changes the environment) cannot
// change what the tests see. Set before main(), before any test reads either variable.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct LoginShellHome {
    LoginShellHome() {
        char pattern[] = "/tmp/brisko-test-home-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern)) {
            home = dir;
            ::setenv("HOME", dir, 1);
        }
        ::setenv("SHELL", "/bin/sh", 1);
    }
    ~LoginShellHome() {
        std::error_code ec;
        if (!home.empty()) std::filesystem::remove_all(home, ec);
    }
    std::string home;
};

const LoginShellHome login_shell_home;

}  // namespace
