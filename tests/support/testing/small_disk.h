// A small file system of the test's own (tmpfs), which the test fills to the last byte: the full
// disk a week of use brings. Mounting needs the right to mount; without it the test skips and
// says why.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace brisko::test {

class SmallDisk {
  public:
    explicit SmallDisk(std::size_t bytes = 256 * 1024) : dir_(make_temp_dir("disk")) {
        if (dir_.empty()) {
            why_ = "no temporary folder";
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("can't mount a small tmpfs here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ready() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return dir_; }

    // Writes a filler file until the file system has no byte left.
    void fill() {
        const int fd =
            ::open((dir_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        while (::write(fd, block, 1) > 0) {
        }
        ::close(fd);
    }
    // Gives the space back.
    void release() { ::unlink((dir_ / ".filler").c_str()); }

  private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace brisko::test
