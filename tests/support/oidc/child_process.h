// A peer process started by a test: its standard input and output are pipes, and it is ended
// (by its own id, SIGTERM then SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brisko::test {

class ChildProcess {
  public:
    // Starts argv[0] (searched in PATH) with the current environment plus `env` ("NAME=value").
    // The child's stderr goes to the test's stderr.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env = {});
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

  private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// True when the program can be found in PATH.
bool have_program(const std::string& name);

}  // namespace brisko::test
