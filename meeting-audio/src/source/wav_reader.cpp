/*
 * Reads a whole WAV file into memory and hands its bytes to decode_wav, turning the optional error
 * text into std::expected. The file is opened and checked to be a regular file of at most 1 GiB.
 * It is then read in a loop, and Fd closes it on every return path.
 */
#include "source/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace meeting_audio {
namespace {

// Larger than any meeting's recording (over an hour of 48 kHz stereo); more is refused rather
// than read into memory.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

std::string os_error(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Owns the descriptor and closes it when it leaves scope, including on early error returns.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<WavData, std::string> parse_wav(std::span<const std::uint8_t> bytes) {
    WavData out;
    if (auto error = decode_wav(bytes, out)) return std::unexpected(std::move(*error));
    return out;
}

std::expected<WavData, std::string> read_wav_file(const std::string& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(os_error(errno));
    struct stat info{};
    if (::fstat(file.fd, &info) != 0) return std::unexpected(os_error(errno));
    // Directories get the system's own EISDIR message rather than the generic text below.
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes)
        return std::unexpected("the file is larger than 1 GiB");
    try {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(file.fd, bytes.data() + done, bytes.size() - done);
            // A read interrupted by a signal is retried.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(os_error(errno));
            if (got == 0) break;  // shrank while being read: keep what is there
            done += static_cast<std::size_t>(got);
        }
        // Keeps only the bytes actually read, so a file that shrank is parsed as a shorter one,
        // and its data chunk is cut to whole frames.
        bytes.resize(done);
        return parse_wav(bytes);
    } catch (const std::bad_alloc&) {
        return std::unexpected("not enough memory to read the file");
    }
}

}  // namespace meeting_audio
