// The windows of the app by label: their pages, sizes, placement and looks. The shell builds
// whatever spec it is given; these are the specs the program gives it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell_port.h"

namespace brisko {

// The primary monitor in physical pixels and its scale factor.
struct MonitorGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1;
};

// The windows' labels. Pages and the permission set know the windows by these, so each is
// spelled here only.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kSettingsWindow = "settings";
inline constexpr const char* kNoticeWindow = "notice";
inline constexpr const char* kHudWindow = "meeting-hud";
inline constexpr const char* kOfferWindow = "meeting-offer";
inline constexpr const char* kExplainerWindow = "meeting-explainer";
// A prompt's label is this and the request's id.
inline constexpr std::string_view kPromptWindowPrefix = "prompt-";
// How long a prompt waits, wanted, before its window is built: the service may withdraw a request
// just as its turn comes, and a flood of them would otherwise build and drop a window and a web
// process each. Too short for a person to notice.
inline constexpr std::chrono::milliseconds kPromptSettle{250};

inline constexpr int kTopRightMargin = 16;
inline constexpr int kTopRightY = 36;
// Where a top-right window goes when no monitor is known.
inline constexpr int kTopRightFallbackX = 1200;

// The logical x of a window of `width` at the monitor's top right: each term divided by the
// scale, then less the width and the margin.
int top_right_x(const std::optional<MonitorGeometry>& monitor, int width);

WindowSpec agent_home_window_spec(std::string url);
WindowSpec settings_window_spec();
WindowSpec notice_window_spec();
// The floating meeting windows at the top right: the note-taking pill and the offer.
WindowSpec hud_window_spec();
WindowSpec offer_window_spec();
WindowSpec explainer_window_spec();
WindowSpec prompt_window_spec(std::string label, std::string page);

}  // namespace brisko
