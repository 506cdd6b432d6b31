/*
 * Helpers that turn the GTK main loop until some state holds, and use that to wait for async
 * WebKit work: page scripts, page loads and snapshots. Each async call gets a pointer to an object
 * on the caller's stack. Its callback fills that object and sets its `finished` flag, and the
 * helper waits in `wait_until` until the flag is set, so the callback has run before the helper
 * returns. The helpers must run on the thread that iterates the default main context.
 */
#include "engine_driver.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/eventually.h"

namespace brisko::testing_web {

// A main-loop iteration that blocks waits for a ready source. The 20 ms tick makes each iteration
// return at least that often, so `done` and the time limit are checked again even when nothing
// else happens.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // A periodic tick keeps the loop turning while the web process works.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const bool seen =
        test::eventually(done, limit, [] { g_main_context_iteration(nullptr, TRUE); });
    g_source_remove(tick);
    return seen;
}

namespace {

// An undefined result has no JSON text, so it is stored as "null", as is a null from the
// conversion. A script that returns nothing therefore gives `ok` true and text "null". On failure
// `ok` stays false and `text` holds the error.
void take_result(GObject* view, GAsyncResult* res, gpointer data) {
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
    // `finished` is set last, so a waiter that sees it also sees the complete result.
    out->finished = true;
}

struct Snapshot {
    bool finished = false;
    cairo_surface_t* surface = nullptr;
};

}  // namespace

// `r` lives on this frame, and the callback writes to it through `&r`. The text is taken as a
// NUL-terminated function body, with no arguments.
ScriptResult run(WebKitWebView* view, const std::string& body) {
    ScriptResult r;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, take_result, &r);
    EXPECT_TRUE(wait_until([&] { return r.finished; })) << body;
    return r;
}

nlohmann::json value_of(WebKitWebView* view, const std::string& body) {
    auto r = run(view, body);
    EXPECT_TRUE(r.ok) << body << ": " << r.text;
    // If the script failed, a null JSON value is returned, so later comparisons fail instead of
    // the parse throwing.
    return r.ok ? nlohmann::json::parse(r.text) : nlohmann::json();
}

void load(WebKitWebView* view, const std::string& url) {
    bool finished = false;
    // The handler is connected before the load starts, so a quick FINISHED event cannot be missed.
    // It is removed afterwards because `finished` is a local.
    gulong id = g_signal_connect(view, "load-changed",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                 }),
                                 &finished);
    webkit_web_view_load_uri(view, url.c_str());
    EXPECT_TRUE(wait_until([&] { return finished; })) << url;
    g_signal_handler_disconnect(view, id);
}

bool snapshot_png(WebKitWebView* view, const std::string& path, const char* backdrop) {
    Snapshot shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
        backdrop ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* v, GAsyncResult* res, gpointer data) {
            auto* s = static_cast<Snapshot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
            s->finished = true;
        },
        &shot);
    // False if the wait times out or the engine gives no surface.
    if (!wait_until([&] { return shot.finished; }) || shot.surface == nullptr) return false;
    if (!backdrop) {
        const bool ok =
            cairo_surface_write_to_png(shot.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(shot.surface);
        return ok;
    }
    // With a backdrop, the snapshot was taken with a transparent background. The opaque colour
    // fills a new surface first, and then the snapshot is painted over it.
    const int w = cairo_image_surface_get_width(shot.surface);
    const int h = cairo_image_surface_get_height(shot.surface);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(out);
    GdkRGBA ground;
    gdk_rgba_parse(&ground, backdrop);
    gdk_cairo_set_source_rgba(cr, &ground);
    cairo_paint(cr);
    cairo_set_source_surface(cr, shot.surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(out, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(out);
    cairo_surface_destroy(shot.surface);
    return ok;
}

std::string call_error(WebKitWebView* view, const std::string& call) {
    // A resolved call gives "resolved: " plus its value's JSON. A rejection gives the error's
    // message, or the thrown value as a string: rejecting with an Error whose message is "x"
    // returns "x". The string comes back as JSON text and is parsed into a std::string.
    auto r = run(view, "try { const v = await " + call +
                           "; return 'resolved: ' + JSON.stringify(v); } catch (e) { return "
                           "String(e && e.message !== undefined ? e.message : e); }");
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? nlohmann::json::parse(r.text).get<std::string>() : "";
}

}  // namespace brisko::testing_web
