/*
 * Replays every regular file of a corpus folder, sorted by path, through a caller's entry
 * callback, and turns an escaping exception into a test failure named after the file. For the
 * whole replay a CrashNote puts a handler on five fatal signals that writes the path of the
 * current entry, kept in g_current, to stderr and then re-raises the signal. Its destructor puts
 * the earlier handlers back when the replay returns.
 */
#include "testing/corpus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

namespace brisko::test {

namespace {

// The entry being replayed, for the crash handler: set before each entry, read only there.
char g_current[512] = "";

// Uses only raw write() and strlen(), which are safe to call from a signal handler, unlike streams
// or allocation.
void say_which_entry_crashed(int sig) {
    const char head[] = "corpus entry crashed: ";
    (void)!::write(STDERR_FILENO, head, sizeof head - 1);
    (void)!::write(STDERR_FILENO, g_current, std::strlen(g_current));
    (void)!::write(STDERR_FILENO, "\n", 1);
    // Back to the default action, so the process ends with the signal as before.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Installs the crash note for the replay and puts back the handlers that were there.
class CrashNote {
  public:
    CrashNote() {
        struct sigaction sa{};
        sa.sa_handler = say_which_entry_crashed;
        // SA_RESETHAND restores the default action on entry, so a second fault inside the handler
        // ends the process instead of looping.
        sa.sa_flags = SA_RESETHAND;
        ::sigemptyset(&sa.sa_mask);
        // old_[i] keeps the earlier action for kSignals[i], and the destructor relies on that
        // shared index order.
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    }
    ~CrashNote() {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            ::sigaction(kSignals[i], &old_[i], nullptr);
    }
    CrashNote(const CrashNote&) = delete;
    CrashNote& operator=(const CrashNote&) = delete;

  private:
    static constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
    std::array<struct sigaction, 5> old_{};
};

}  // namespace

std::size_t replay_corpus(const std::filesystem::path& dir,
                          const std::function<void(const std::string& bytes)>& entry) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    // A failed directory_iterator leaves files empty, and its error message joins the failure;
    // returning here installs no handlers.
    if (files.empty()) {
        ADD_FAILURE() << "the corpus " << dir << " has no entries"
                      << (ec ? " (" + ec.message() + ")" : std::string());
        return 0;
    }
    CrashNote note;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // snprintf truncates paths past 511 bytes but always terminates them, so the handler's
        // strlen stays within the buffer.
        std::snprintf(g_current, sizeof g_current, "%s", file.c_str());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE("corpus entry " + name);
        try {
            entry(bytes);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "corpus entry " << name << " threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "corpus entry " << name << " threw";
        }
    }
    // Cleared while the note is still installed, so a crash before the handlers are restored names
    // no entry.
    g_current[0] = '\0';
    return files.size();
}

}  // namespace brisko::test
