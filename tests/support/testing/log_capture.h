// The program's log lines, as a person would read them on standard output: while a LogCapture
// lives, standard output goes to a temporary file the test can read back.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace brisko::test {

class LogCapture {
  public:
    LogCapture() {
        log::init(log::default_filter(), false);  // no-op when the process set it up already
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = ::dup(STDOUT_FILENO);
        if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~LogCapture() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
        if (file_ != nullptr) std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(stdout);
        std::string out;
        if (file_ == nullptr) return out;
        const int fd = ::fileno(file_);
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }
    // The lines that contain `part`.
    std::vector<std::string> lines_with(std::string_view part) const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            if (line.find(part) != std::string::npos) out.push_back(line);
        }
        return out;
    }

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace brisko::test
