// Opening what an agent named below a granted folder by descriptors, so a name swapped for a
// link between the path check and the open cannot lead outside the grants.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"

namespace brisko::tools::beneath {

struct Opened {
    Fd fd;
    // The real path the descriptor was reached by.
    std::string path;
};

struct Failure {
    // A link met on the way leads out of every granted folder.
    bool outside = false;
    // The errno of the failed step otherwise.
    int err = 0;
};

// A granted folder, given by its real path, opened with O_PATH without following any link on
// the way; the errno on failure.
std::expected<Fd, int> open_folder(const std::string& real_folder);

// Opens `real_path`, a path inside one of `folders`, from the descriptor of the first granted
// folder that holds it, one component at a time. `flags` apply to the last component, which is
// never followed if it is a link (O_NOFOLLOW and O_CLOEXEC are added). A link met on the way (the
// tree changed since the path was checked) is followed by its text while it leads into a granted
// folder, at most 40 of them; one that leads anywhere else is refused as outside.
std::expected<Opened, Failure> open(const std::vector<std::filesystem::path>& folders,
                                    const std::string& real_path, int flags);

// Tests switch openat2 off to run the component walk that kernels before 5.6 get.
void use_openat2(bool on);

}  // namespace brisko::tools::beneath
