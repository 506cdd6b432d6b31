/*
 * Decides whether a process name belongs to a call app. The name is lower-cased and stripped of
 * trailing ".exe" suffixes, then tested against fixed substrings, the browser list and two more
 * substrings, in that order, so the first match wins. The result keys on the name as given, with a
 * platform tag and a label for messages. A name matching nothing gives no app.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "meeting_audio/call_apps.h"

namespace meeting_audio {
namespace {

// Browsers under their bundle ids and process names; the Linux names run the same browsers.
constexpr std::array<std::string_view, 18> kBrowsers = {"com.google.chrome",
                                                        "chrome",
                                                        "com.apple.safari",
                                                        "safari",
                                                        "company.thebrowser.browser",
                                                        "arc",
                                                        "com.microsoft.edgemac",
                                                        "msedge",
                                                        "org.mozilla.firefox",
                                                        "firefox",
                                                        "com.brave.browser",
                                                        "chromium",
                                                        "chromium-browser",
                                                        "google-chrome",
                                                        "google-chrome-stable",
                                                        "firefox-esr",
                                                        "microsoft-edge",
                                                        "brave-browser"};

// Lower-cases with ICU's root locale, so the result does not depend on the machine's locale.
std::string lower(std::string_view name) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool contains(std::string_view n, std::string_view part) {
    return n.find(part) != std::string_view::npos;
}

// A browser name matches exactly, as a prefix followed by a dot ("firefox" matches "firefox.bin"),
// or as the last path component ("/usr/bin/chromium"); "chromiumx" matches none of these.
bool is_browser(std::string_view n, std::string_view b) {
    if (n == b) return true;
    if (n.size() > b.size() && n.starts_with(b) && n[b.size()] == '.') return true;
    return n.size() > b.size() && n.ends_with(b) && n[n.size() - b.size() - 1] == '/';
}

CallApp app(std::string_view key, std::string_view platform, std::string_view label) {
    return CallApp{std::string(key), std::string(platform), std::string(label)};
}

}  // namespace

CallApp other_call_app(std::string_view name, std::string_view label) {
    return app(name, "other", label);
}

std::optional<CallApp> classify_call_app(std::string_view name) {
    // Matching uses the lowered copy, but every result keys on `name` as given; the loop strips
    // repeated suffixes, so "zoom.exe.exe" becomes "zoom".
    std::string n = lower(name);
    while (n.ends_with(".exe")) n.resize(n.size() - 4);
    if (contains(n, "zoom")) return app(name, "zoom", "Zoom");
    if (contains(n, "teams")) return app(name, "teams", "Microsoft Teams");
    if (contains(n, "webex") || contains(n, "cisco")) return app(name, "webex", "Webex");
    for (std::string_view b : kBrowsers)
        if (is_browser(n, b)) return app(name, "meet", "a browser call");
    // Tested by substring only after the browser list, so any name still containing it counts as a
    // browser call.
    if (contains(n, "brave")) return app(name, "meet", "a browser call");
    if (contains(n, "facetime")) return other_call_app(name, "FaceTime");
    if (contains(n, "slack")) return other_call_app(name, "a Slack huddle");
    return std::nullopt;
}

}  // namespace meeting_audio
