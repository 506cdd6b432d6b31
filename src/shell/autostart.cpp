/*
 * Manages the login entry as one file under the user's XDG autostart folder: enable writes it with
 * an Exec line that starts the program with --background, disable removes it, and is_enabled reads
 * it. The Exec value is quoted as one argument first and escaped as a desktop string second, so a
 * backslash added by quoting is itself doubled: the path /a$b becomes "/a\$b" after quoting and
 * "/a\\$b" in the file.
 */
#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"

namespace brisko {
namespace fs = std::filesystem;

Autostart::Autostart(fs::path entry, fs::path exe)
    : entry_(std::move(entry)), exe_(std::move(exe)) {}

Autostart Autostart::for_this_user(fs::path exe) {
    fs::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when absolute; an empty or relative value falls back to
    // ~/.config.
    if (xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else if (const auto home = home_dir()) {
        config = fs::path(*home) / ".config";
    } else {
        // No home folder at all: a place that does not exist, so start at login reads as off.
        config = "/nonexistent";
    }
    return Autostart(config / "autostart" / "com.brisko.desktop.desktop", std::move(exe));
}

std::string desktop_exec_quote(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        // Example: /opt/my$app becomes "/opt/my\$app", and 50%off becomes "50%%off".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // A lone % would start a field code that the launcher replaces.
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

std::string desktop_string_escape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == ' ' && i == 0) {
            // Readers strip spaces at the start of a value.
            out += "\\s";
        } else {
            out += c;
        }
    }
    return out;
}

std::expected<void, std::string> Autostart::enable() const {
    const std::string& exe = exe_.native();
    // Desktop entry values are UTF-8; another path cannot be named in one.
    if (!valid_utf8(exe)) {
        return std::unexpected(
            "the program's path is not valid UTF-8, so a login entry can't name it");
    }
    std::error_code ec;
    // Folders that already exist are not an error.
    fs::create_directories(entry_.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Brisko\n"
        "Exec=" +
        desktop_string_escape(desktop_exec_quote(exe) + " --background") +
        "\n"
        "X-GNOME-Autostart-enabled=true\n"
        "NoDisplay=true\n";
    if (auto ok = write_file_atomic(entry_, text, 0644, Umask::applied); !ok) {
        return std::unexpected(std::move(ok.error().text));
    }
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    // A missing entry counts as already disabled.
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(text::os_error(errno));
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    std::ifstream in(entry_);
    if (!in) {
        std::error_code ec;
        // The file is off only when it is surely absent; an entry that exists but cannot be read,
        // or a failed existence check, is reported as an error.
        if (!fs::exists(entry_, ec) && !ec) return false;
        return std::unexpected("couldn't read " + entry_.string());
    }
    std::string line;
    while (std::getline(in, line)) {
        // Spaces around the key and value, and a trailing \r, are ignored: "Hidden = true\r" reads
        // as off, while "HiddenX=true" does not match; the first Hidden=true anywhere in the file
        // decides.
        if (line.rfind("Hidden", 0) == 0) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
                value.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            std::string key = line.substr(0, eq);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            if (key == "Hidden" && value == "true") return false;
        }
    }
    // X-GNOME-Autostart-enabled is not consulted; only the file and its Hidden key count.
    return true;
}

}  // namespace brisko
