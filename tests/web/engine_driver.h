// Drives pages in the real engine from a test: the GTK main loop turned until an observable
// state holds, scripts run in a page and their answers read back, and a loopback page server that
// stands in for the web app and for other sites.
#pragma once

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace brisko::engine {

// Iterates the main loop until `done` holds or 30 s have passed; a periodic tick keeps the loop
// turning while the web process works.
inline bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return done();
}

struct ScriptResult {
    bool finished = false;
    bool ok = false;
    std::string text;  // JSON of the value, or the error message
};

inline void take_result(GObject* view, GAsyncResult* res, gpointer data) {
    auto* out = static_cast<ScriptResult*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
    if (value) {
        char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
        out->ok = true;
        out->text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
    } else {
        out->text = error ? error->message : "no result";
        if (error) g_error_free(error);
    }
    out->finished = true;
}

// Runs an async function body in the page's own world and waits for its promise. A call that
// is never answered (its page went away) leaves its result behind for the late callback.
inline ScriptResult run(WebKitWebView* view, const std::string& body) {
    auto* r = new ScriptResult;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, take_result, r);
    const bool finished = wait_until([&] { return r->finished; });
    EXPECT_TRUE(finished) << body;
    if (!finished) return {};
    ScriptResult out = std::move(*r);
    delete r;
    return out;
}

inline nlohmann::json value_of(WebKitWebView* view, const std::string& body) {
    auto r = run(view, body);
    EXPECT_TRUE(r.ok) << body << ": " << r.text;
    return r.ok ? nlohmann::json::parse(r.text) : nlohmann::json();
}

// The rejection text of a page call, or "resolved: <value>".
inline std::string call_error(WebKitWebView* view, const std::string& call) {
    auto r = run(view, "try { const v = await " + call +
                           "; return 'resolved: ' + JSON.stringify(v); } catch (e) { return "
                           "String(e && e.message !== undefined ? e.message : e); }");
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? nlohmann::json::parse(r.text).get<std::string>() : "";
}

inline void load(WebKitWebView* view, const std::string& url) {
    bool finished = false;
    gulong id = g_signal_connect(view, "load-changed",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                 }),
                                 &finished);
    webkit_web_view_load_uri(view, url.c_str());
    EXPECT_TRUE(wait_until([&] { return finished; })) << url;
    g_signal_handler_disconnect(view, id);
}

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

}  // namespace brisko::engine
