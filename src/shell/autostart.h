// Start at login as an XDG autostart entry that launches the app with --background.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brisko {

class Autostart {
public:
    // `entry` is $XDG_CONFIG_HOME/autostart/com.brisko.desktop.desktop; `exe` the program to start.
    Autostart(std::filesystem::path entry, std::filesystem::path exe);
    static Autostart for_this_user(std::filesystem::path exe);

    std::expected<void, std::string> enable() const;
    std::expected<void, std::string> disable() const;
    // Enabled: the entry exists and is not marked Hidden=true.
    std::expected<bool, std::string> is_enabled() const;

    const std::filesystem::path& entry() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path exe_;
};

// Quotes a path for a desktop entry's Exec key.
std::string desktop_exec_quote(const std::string& path);

}  // namespace brisko
