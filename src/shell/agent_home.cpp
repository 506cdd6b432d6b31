/*
 * Pure functions over URL strings decide whether the Agent Home window follows a navigation,
 * whether it grants camera or microphone, and which URL a route opens; another builds the page API
 * script. Origins come from parsed_origin and paths from url_path, and an origin of "null" never
 * counts as a match. The script embeds its strings through js_string, so the origin and version
 * reach JavaScript as quoted literals.
 */
#include "shell/agent_home.h"

#include <nlohmann/json.hpp>

#include "core/url_util.h"

namespace brisko {

namespace {

// The issuer's pages: its own origin, and a path equal to the issuer's or below it.
bool under_issuer(std::string_view target, std::string_view issuer) {
    // Both URLs must parse to the same origin, and an issuer whose origin is "null" is refused
    // even when the target's origin string equals it.
    auto target_origin = parsed_origin(target);
    auto issuer_origin = parsed_origin(issuer);
    if (!target_origin || !issuer_origin || *issuer_origin == "null" ||
        *target_origin != *issuer_origin) {
        return false;
    }
    auto path = url_path(target);
    auto base = url_path(issuer);
    if (!path || !base) return false;
    // Trailing slashes are trimmed to get the "/" boundary: for base "/realms/x/" the prefix is
    // "/realms/x", which accepts "/realms/x" and "/realms/x/auth" but not "/realms/xy"; a base of
    // "///" shrinks to "/" and accepts every path of the origin.
    std::string prefix = *base;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix == "/") return true;
    return *path == prefix || path->starts_with(prefix + "/");
}

std::string js_string(std::string_view s) {
    // JSON strings are JavaScript string literals; U+2028/9 are escaped by nlohmann as is.
    return nlohmann::json(std::string(s))
        .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

NavigationDecision agent_home_navigation_policy(std::string_view target,
                                                std::string_view agent_home_origin,
                                                std::string_view oidc_issuer, bool main_frame) {
    // Sub-frame navigations are never checked here.
    if (!main_frame) return NavigationDecision::allow;
    auto origin = parsed_origin(target);
    if (origin && *origin != "null" && *origin == agent_home_origin)
        return NavigationDecision::allow;
    if (under_issuer(target, oidc_issuer)) return NavigationDecision::allow;
    auto scheme = url_scheme(target);
    // An about: target is allowed whatever its origin.
    if (scheme == "about") return NavigationDecision::allow;
    // An http, https or mailto target is handed out only when parsed_origin gave it an origin;
    // otherwise it falls through to refuse.
    if (origin && (scheme == "http" || scheme == "https" || scheme == "mailto")) {
        return NavigationDecision::open_externally;
    }
    return NavigationDecision::refuse;
}

MediaDecision agent_home_media_permission(MediaKind kind, std::optional<std::string_view> top_url,
                                          std::string_view agent_home_origin) {
    if (kind == MediaKind::other) return MediaDecision::system_default;
    if (!top_url) return MediaDecision::deny;
    auto origin = parsed_origin(*top_url);
    if (origin && *origin != "null" && *origin == agent_home_origin) return MediaDecision::grant;
    return MediaDecision::deny;
}

std::optional<std::string> agent_home_url(std::string_view app_url,
                                          const std::optional<std::string>& route) {
    // A missing route counts as empty; a route such as "x" or "@host" is refused, while "/x" is
    // appended.
    if (route && !route->empty() && route->front() != '/') return std::nullopt;
    std::string url = std::string(app_url) + route.value_or("");
    auto origin = parsed_origin(url);
    if (!origin || *origin == "null") return std::nullopt;
    // "/" after a host-only app URL must not be read as a path-less host with a userinfo trick.
    if (*origin != url_origin(app_url)) return std::nullopt;
    return url;
}

// The page bridge's global: the same checked road the local pages use.
const std::string_view kAgentHomeDomInvoke =
    "function (command, args) { return window.__BRISKO_BRIDGE__.invoke(command, args); }";

std::string agent_home_api_script(std::string_view origin, std::string_view version,
                                  std::string_view invoke) {
    std::string s;
    s += "(function () {\n";
    // The script returns at once on any other origin, so window.briskoDesktop exists only where
    // the page's origin equals `origin`; `invoke` is inserted verbatim as a JavaScript expression,
    // not quoted.
    s += "  if (window.location.origin !== " + js_string(origin) + ") return;\n";
    s += "  var invoke = " + std::string(invoke) + ";\n";
    s += "  function call(command, args) { return invoke(command, args || {}); }\n";
    s += "  window.briskoDesktop = {\n";
    s += "    platform: " + js_string("linux") + ",\n";
    s += "    version: " + js_string(version) + ",\n";
    s += "    accessToken: function () { return call(\"desktop_access_token\"); },\n";
    s += "    signOut: function () { return call(\"desktop_sign_out\"); },\n";
    s += "    openSettings: function () { return call(\"open_settings\"); },\n";
    s += "    chatgptSignIn: function () { return call(\"desktop_chatgpt_sign_in\"); }\n";
    s += "  };\n";
    s += "})();\n";
    return s;
}

}  // namespace brisko
