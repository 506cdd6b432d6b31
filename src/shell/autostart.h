// Start at login as an XDG autostart entry that launches the app with --background.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// Quotes a path as one argument of a desktop entry's Exec key: in double quotes, with ", `, $ and
// \ escaped by a backslash and % doubled.
std::string desktop_exec_quote(const std::string& path);
// Escapes a value for a desktop entry of the string type (backslash, line breaks, tabs, a leading
// space), as the Exec key needs on top of its own quoting.
std::string desktop_string_escape(std::string_view value);

}  // namespace brisko
