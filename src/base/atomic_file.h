// Replacing a file whole: a reader sees the old bytes or the new ones, never a mix, and a crash
// part way leaves the old file in place.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisko {

// Whether the process umask may take bits away from the mode asked for.
enum class Umask {
    // The file gets exactly the mode given (private files, a replaced file keeping its bits).
    ignored,
    // The mode less the umask, as any newly created file of the person's gets.
    applied,
};

struct AtomicWriteError {
    // The errno of the failed step; 0 when the OS reported none (a write that wrote nothing).
    int os_error = 0;
    // Which step failed, on which file, and the OS error: for logs and error replies.
    std::string text;
};

// Writes `bytes` to a new temporary file in the target's folder, flushes it to disk and renames
// it over `path`. The temporary is created exclusively, never through a link, and removed again
// on every failure; a link at `path` is replaced, not followed. The folder is flushed after the
// rename so the new name survives a crash too.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode,
                                                        Umask umask = Umask::ignored);

// The same inside an open folder: the temporary file, the rename and the flush all go through
// `dirfd`, so a folder swapped for a link after it was opened can't send the write elsewhere.
// `shown` names the target in error texts.
std::expected<void, AtomicWriteError> write_file_atomic_at(int dirfd, const std::string& name,
                                                           std::string_view bytes, mode_t mode,
                                                           Umask umask, const std::string& shown);

}  // namespace brisko
