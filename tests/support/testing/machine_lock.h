// A lock held across the whole machine while a test uses what only one process can have at a
// time, such as a fixed port. The test runner's resource locks order the tests of one run only;
// with this, copies of the test in another checkout's run, at the same time, take turns too.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brisko::test {

// The lock of the tests that listen on the ChatGPT callback's fixed port.
inline constexpr const char* kChatgptPortLock = "port1455";

class MachineLock {
  public:
    // Waits until the lock is free (the test's own time limit bounds the wait). The file stays
    // out of the processes the test starts, so none can hold the lock on.
    explicit MachineLock(const std::string& name) {
        const std::string path = "/tmp/brisko-tests-" + name + ".lock";
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            ADD_FAILURE() << "couldn't open " << path << ": " << std::strerror(errno);
            return;
        }
        int locked = 0;
        while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) ADD_FAILURE() << "couldn't lock " << path << ": " << std::strerror(errno);
    }
    ~MachineLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace brisko::test
