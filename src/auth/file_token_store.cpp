/*
 * Keeps the refresh token in one file. read opens it without following links, accepts only a
 * regular file of up to 1 MiB and returns its trimmed text. write replaces the file atomically
 * with owner-only permissions, and remove deletes it.
 */
#include "auth/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/text.h"

namespace brisko {
namespace fs = std::filesystem;

namespace {

class FileTokenStore final : public TokenStore {
  public:
    explicit FileTokenStore(fs::path file) : file_(std::move(file)) {}

    std::optional<std::string> read() override {
        // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then
        // rejects.
        int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
            ::close(fd);
            return std::nullopt;
        }
        std::string text;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero is the end of the file; any other error stops the read with what was read so
            // far.
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const auto token = text::trim_ascii(text);
        // An empty or whitespace-only file counts as no token.
        if (token.empty()) return std::nullopt;
        return std::string(token);
    }

    // Written to a private temporary file and renamed, so the token is never readable by others
    // and never written through a link.
    std::expected<void, std::string> write(const std::string& token) override {
        std::error_code ec;
        fs::create_directories(file_.parent_path(), ec);
        if (auto ok = write_file_atomic(file_, token, 0600); !ok) {
            return std::unexpected(std::move(ok.error().text));
        }
        return {};
    }

    std::expected<void, std::string> remove() override {
        // A missing file counts as removed, so removing twice succeeds.
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(text::os_error(errno));
        return {};
    }

  private:
    fs::path file_;
};

}  // namespace

std::shared_ptr<TokenStore> make_file_token_store(fs::path file) {
    return std::make_shared<FileTokenStore>(std::move(file));
}

}  // namespace brisko
