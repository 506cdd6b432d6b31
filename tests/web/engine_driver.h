// Driving pages in the real engine from a test: the GTK main loop turned until an observable state
// holds, scripts run in the page's world, page loads awaited. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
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

// The rejection text of a page call, or "resolved: <value>".
std::string call_error(WebKitWebView* view, const std::string& call);

// A page server on 127.0.0.1:<port>, standing in for the web app and for other sites.
class PageServer {
  public:
    // Every path answers with `body`, but those given their own page with `at`.
    explicit PageServer(std::string body =
                            "<!doctype html><html><head><title>web app</title>"
                            "</head><body>app</body></html>")
        : server_(soup_server_new(nullptr, nullptr)), body_(std::move(body)) {
        soup_server_add_handler(
            server_, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
                auto* server = static_cast<PageServer*>(self);
                auto page = server->pages_.find(path ? path : "");
                const std::string& body =
                    page == server->pages_.end() ? server->body_ : page->second;
                soup_server_message_set_status(msg, 200, nullptr);
                soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body.data(),
                                                 body.size());
            },
            this, nullptr);
        GError* error = nullptr;
        soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
        EXPECT_EQ(error, nullptr);
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~PageServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void at(std::string path, std::string body) { pages_[std::move(path)] = std::move(body); }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

  private:
    SoupServer* server_;
    std::string body_;
    std::map<std::string, std::string> pages_;
    int port_ = 0;
};

}  // namespace brisko::testing_web
