// Agent Home's rules, kept apart from GTK so they can be read and tested as tables: where the
// window may navigate, which camera and microphone requests it grants, the URL a route opens, and
// the page API script the Agent Home origin receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisko {

enum class NavigationDecision {
    allow,            // the window follows it
    open_externally,  // refused here; the system opener gets the URL
    refuse,           // refused, nothing opened
};

// The main frame's navigations only; a sub-frame's stay with the page. Allowed: the Agent Home
// origin, the sign-in provider (same origin as the issuer, path under the issuer's path at a "/"
// boundary), and about: pages. Any other http, https or mailto link goes to the system opener;
// every other scheme is refused outright.
NavigationDecision agent_home_navigation_policy(std::string_view target,
                                                std::string_view agent_home_origin,
                                                std::string_view oidc_issuer, bool main_frame);

enum class MediaKind { microphone, camera, other };
enum class MediaDecision { grant, deny, system_default };

// Camera and microphone only while the window's top page is on the Agent Home origin.
MediaDecision agent_home_media_permission(MediaKind kind, std::optional<std::string_view> top_url,
                                          std::string_view agent_home_origin);

// The app URL followed by the route; none when the route neither is empty nor starts with "/"
// (so a route cannot move the window to another host), or when the result does not parse.
std::optional<std::string> agent_home_url(std::string_view app_url,
                                          const std::optional<std::string>& route);

// The page-side API: defines window.briskoDesktop on pages of `origin` only. `invoke` is a
// JavaScript expression for a function (command, args) → Promise, the page side of the bridge.
std::string agent_home_api_script(std::string_view origin, std::string_view version,
                                  std::string_view invoke);

// How the page API reaches the program: through the page bridge's global, which the bridge defines
// at document start on the Agent Home origin.
extern const std::string_view kAgentHomeDomInvoke;

}  // namespace brisko
