// Driving pages in the real engine from a test: the GTK main loop turned until an observable state
// holds, scripts run in the page's world, page loads awaited. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace brisko::testing_web {

// Iterates the main loop until `done` holds or `limit` has passed; the result is `done()`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

struct ScriptResult {
    bool finished = false;
    bool ok = false;
    std::string text;  // JSON of the value, or the error message
};

// Runs an async function body in the page's own world and waits for its promise.
ScriptResult run(WebKitWebView* view, const std::string& body);
// The value of `run` as JSON; a failed script fails the test.
nlohmann::json value_of(WebKitWebView* view, const std::string& body);
// Loads `url` and waits until the load has finished.
void load(WebKitWebView* view, const std::string& url);
// Writes what the view shows as a PNG, over an opaque `backdrop` (a CSS-like "#rrggbb"), so a
// transparent page's card is seen as it would be on a desktop; without a backdrop, as the engine
// draws it. False on failure.
bool snapshot_png(WebKitWebView* view, const std::string& path, const char* backdrop);

}  // namespace brisko::testing_web
