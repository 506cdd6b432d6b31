#include "shell/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brisko {
namespace fs = std::filesystem;

namespace {
std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}
}  // namespace

Autostart::Autostart(fs::path entry, fs::path exe) : entry_(std::move(entry)), exe_(std::move(exe)) {}

Autostart Autostart::for_this_user(fs::path exe) {
    fs::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
        config = fs::path(home) / ".config";
    } else {
        config = "/nonexistent";
    }
    return Autostart(config / "autostart" / "com.brisko.desktop.desktop", std::move(exe));
}

std::string desktop_exec_quote(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::expected<void, std::string> Autostart::enable() const {
    std::error_code ec;
    fs::create_directories(entry_.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Brisko\n"
        "Exec=" + desktop_exec_quote(exe_.string()) + " --background\n"
        "X-GNOME-Autostart-enabled=true\n"
        "NoDisplay=true\n";
    fs::path tmp = entry_;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), entry_.c_str()) != 0) {
        if (ok) err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    std::ifstream in(entry_);
    if (!in) {
        std::error_code ec;
        if (!fs::exists(entry_, ec) && !ec) return false;
        return std::unexpected("couldn't read " + entry_.string());
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Hidden", 0) == 0) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            std::string key = line.substr(0, eq);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            if (key == "Hidden" && value == "true") return false;
        }
    }
    return true;
}

}  // namespace brisko
