// A peer process started by a test: its standard input and output are pipes (or its output is
// thrown away), it dies with the test, and it is ended (by its own id, SIGTERM then SIGKILL) when
// the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brisko::test {

class ChildProcess {
  public:
    enum class Output { pipe, discard };

    // Starts argv[0] (searched in PATH) with the current environment plus `env` ("NAME=value";
    // "-NAME" removes the variable). Its standard error goes to /dev/null: a daemon left behind
    // by a failed test must never hold the test runner's output open.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env = {},
                                             Output output = Output::pipe);
    // Runs a program to its end, its standard error shown; its exit status, or -1 when it could
    // not start, was killed or still ran after `limit` (a hang guard).
    static int run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    // One line of its standard output (without the newline; the last may lack one); nullopt at
    // the end or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Writes to its standard input; close_input() sends the end of input.
    bool write(const std::string& text);
    void close_input();
    pid_t pid() const { return pid_; }
    bool running();
    // Ends it now (SIGTERM, then SIGKILL after 5 s) and reaps it.
    void stop();

  private:
    ChildProcess() = default;
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int in, int out, bool quiet_stderr);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// The program's path in PATH; empty when it is not installed.
std::string find_program(const std::string& name);
inline bool have_program(const std::string& name) { return !find_program(name).empty(); }

}  // namespace brisko::test
