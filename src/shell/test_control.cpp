/*
 * Serves a line-based JSON protocol on a Unix socket so a test can inspect and drive the shell's
 * windows: each connection reads one request line, handle dispatches it by its "op" member, and
 * the reply goes back as one JSON line before the next request is read. Ops that touch a page
 * (scripts, clicks, snapshots) run asynchronously and answer through a Reply callback, each async
 * step holding its own reference to the web view until its callback runs. Every reply is an object
 * with "ok", plus "error" on failure. start_test_control checks the socket's folder, binds,
 * narrows the socket file's mode and starts accepting.
 */
#include "shell/test_control.h"

#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/atomic_file.h"
#include "core/log.h"
#include "shell/gtk_shell.h"
#include "shell/pointer_event.h"
#include "shell/x11.h"

namespace brisko {
namespace {

using nlohmann::json;
using Reply = std::function<void(json)>;

constexpr const char* kTestControlLog = "brisko_desktop_lib::test_control";
// A request line longer than this is refused rather than parsed.
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

json failure(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

// Indent -1 keeps the reply on one line, as the line protocol needs; invalid UTF-8 in strings is
// replaced instead of throwing, so a reply can always be written.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- scripts in a page ----

struct ScriptCall {
    WebKitWebView* view;  // held for the call
    Reply done;
};

// Completes a run_script call: takes back ownership of the ScriptCall, turns the script's result
// or error into a reply, and drops the view reference before answering.
void on_script_done(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
    json reply;
    if (value == nullptr) {
        reply = failure(error ? error->message : "the script gave no result");
        if (error) g_error_free(error);
    } else {
        // An undefined result, such as a script that returns nothing, yields no text, so the
        // reply's value is null.
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        // Values JSON can't hold (functions, cycles) come back as null rather than failing.
        json parsed = text ? json::parse(text, nullptr, false) : json();
        if (parsed.is_discarded()) parsed = nullptr;
        reply = json{{"ok", true}, {"value", std::move(parsed)}};
        g_free(text);
        g_object_unref(value);
    }
    g_object_unref(call->view);
    call->done(std::move(reply));
}

// Runs `body` as an async function in the page's own world; `arguments` (an a{sv} dictionary, or
// null) become its named variables.
void run_script(WebKitWebView* view, const std::string& body, GVariant* arguments, Reply done) {
    // The extra view reference keeps the view alive until on_script_done, which also frees the
    // call object.
    auto* call = new ScriptCall{WEBKIT_WEB_VIEW(g_object_ref(view)), std::move(done)};
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, arguments, nullptr,
                                                   nullptr, nullptr, on_script_done, call);
}

// ---- a pointer click ----

// The element's centre in the view's coordinates, scrolled into sight first.
constexpr const char* kCentreScript = R"(
const el = document.querySelector(selector);
if (!el) return null;
el.scrollIntoView({block: "center", inline: "center"});
const r = el.getBoundingClientRect();
return {x: r.left + r.width / 2, y: r.top + r.height / 2};
)";

// A person's click at (x, y) of the view: the pointer moves there from a few pixels away, rests
// `rest` (none: no rest), then button 1 is pressed and released, handed to the view as GTK hands
// it the pointer's, so the page sees trusted moves and a click with its mousedown, mouseup and
// focus changes. `done` learns the outcome.
void send_click(WebKitWebView* view, double x, double y, std::chrono::milliseconds rest,
                std::function<void(std::expected<void, std::string>)> done) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* window = gtk_widget_get_window(widget);
    // An unmapped view, or one without a GDK window, can't take events, so the outcome fails at
    // once and nothing is queued.
    if (window == nullptr || !gtk_widget_get_mapped(widget)) {
        return done(std::unexpected(std::string("the window is not shown")));
    }
    // Event coordinates are the GDK window's; a view without a window of its own sits at its
    // allocation inside its parent's.
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        x += a.x;
        y += a.y;
    }
    // Two moves: first 6 px left of and 3 px above the target, then onto it, so the pointer
    // arrives at the element instead of appearing on it.
    for (const double off : {6.0, 0.0}) {
        send_pointer_event(widget, GDK_MOTION_NOTIFY, x - off, y - off / 2);
    }
    struct Press {
        WebKitWebView* view;
        double x, y;
        std::function<void(std::expected<void, std::string>)> done;
    };
    // Press owns its own view reference and the done callback until the click runs; the callback
    // frees it and drops the reference whichever way the click ends.
    auto* press = new Press{WEBKIT_WEB_VIEW(g_object_ref(view)), x, y, std::move(done)};
    // The unary plus turns the captureless lambda into a plain function pointer, which both
    // g_timeout_add and the direct call below accept.
    const auto click = +[](gpointer data) -> gboolean {
        std::unique_ptr<Press> p(static_cast<Press*>(data));
        GtkWidget* w = GTK_WIDGET(p->view);
        // Mapping is checked again, because during the rest the window may have been hidden.
        if (gtk_widget_get_mapped(w)) {
            send_pointer_event(w, GDK_BUTTON_PRESS, p->x, p->y);
            send_pointer_event(w, GDK_BUTTON_RELEASE, p->x, p->y);
            p->done({});
        } else {
            p->done(std::unexpected(std::string("the window is not shown")));
        }
        g_object_unref(p->view);
        return G_SOURCE_REMOVE;
    };
    // No rest clicks in this same turn of the main loop, with no timeout.
    if (rest.count() <= 0) {
        click(press);
        return;
    }
    g_timeout_add(static_cast<guint>(rest.count()), click, press);
}

// Finds the element by running kCentreScript with the selector as its named variable, then clicks
// at the returned centre; a successful reply echoes the point clicked.
void click(WebKitWebView* view, const std::string& selector, std::chrono::milliseconds rest,
           Reply done) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "selector", "s", selector.c_str());
    // This second reference, released by hold inside the callback, keeps the view for send_click
    // after the script's own reference is gone.
    auto* held = WEBKIT_WEB_VIEW(g_object_ref(view));
    run_script(view, kCentreScript, g_variant_dict_end(&args),
               [held, selector, rest, done = std::move(done)](json r) {
                   std::unique_ptr<WebKitWebView, void (*)(gpointer)> hold(held, g_object_unref);
                   // A failed script's reply, with its error, is passed on unchanged.
                   if (!r.value("ok", false)) return done(std::move(r));
                   const json& at = r["value"];
                   // kCentreScript returns null when no element matches, which lands here, as does
                   // any result without numeric x and y.
                   if (!at.is_object() || !at["x"].is_number() || !at["y"].is_number()) {
                       return done(failure("no element matches " + selector));
                   }
                   const double x = at["x"].get<double>();
                   const double y = at["y"].get<double>();
                   send_click(held, x, y, rest,
                              [x, y, done](std::expected<void, std::string> sent) {
                                  if (!sent) return done(failure(sent.error()));
                                  done(json{{"ok", true}, {"x", x}, {"y", y}});
                              });
               });
}

// ---- pictures ----

struct SnapshotCall {
    WebKitWebView* view;
    std::string path;
    Reply done;
};

// Cairo's stream writer calls this with each chunk of PNG bytes, collected into the std::string
// given as closure.
cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Encodes the snapshot surface into PNG bytes in memory, writes them with mode 0600 to the
// requested path, and answers with the picture's pixel size.
void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
    // The view reference is no longer needed once the snapshot has finished, whichever way it
    // went.
    g_object_unref(call->view);
    if (surface == nullptr) {
        call->done(failure(std::string("no picture: ") + (error ? error->message : "unknown")));
        if (error) g_error_free(error);
        return;
    }
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        return call->done(failure(std::string("no PNG: ") + cairo_status_to_string(status)));
    }
    if (auto written = write_file_atomic(call->path, png, 0600); !written) {
        return call->done(failure(written.error().text));
    }
    call->done(json{{"ok", true}, {"width", width}, {"height", height}});
}

void snapshot(WebKitWebView* view, std::string path, Reply done) {
    // The path is checked before anything starts, so a relative path fails without a snapshot
    // being taken.
    if (!std::filesystem::path(path).is_absolute()) {
        return done(failure("the picture's path must be absolute"));
    }
    auto* call =
        new SnapshotCall{WEBKIT_WEB_VIEW(g_object_ref(view)), std::move(path), std::move(done)};
    // Only the part of the page visible in the view is captured.
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, call);
}

// What the screen shows where the window is, with a margin of the desktop around it: the window as
// a person sees it, frame, corners and whatever the display made of its transparency included.
void screen_picture(GtkWidget* window, const std::string& path, Reply done) {
    if (!std::filesystem::path(path).is_absolute()) {
        return done(failure("the picture's path must be absolute"));
    }
    GdkWindow* own = gtk_widget_get_window(window);
    if (own == nullptr || !gtk_widget_get_mapped(window)) return done(failure("not on screen"));
    // With frame (10, 40) of 300×200 on a larger screen: x = max(0, -6) = 0, y = 24, w = 326 - 0 =
    // 326, h = 256 - 24 = 232.
    constexpr int kMargin = 16;
    GdkRectangle frame;
    // Frame extents include the decorations around the window, so the picture covers it as placed
    // on screen.
    gdk_window_get_frame_extents(own, &frame);
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
    const int screen_w = gdk_window_get_width(root);
    const int screen_h = gdk_window_get_height(root);
    const int x = std::max(0, frame.x - kMargin);
    const int y = std::max(0, frame.y - kMargin);
    const int w = std::min(screen_w, frame.x + frame.width + kMargin) - x;
    const int h = std::min(screen_h, frame.y + frame.height + kMargin) - y;
    // A window wholly beyond the root window's edges leaves an empty or negative rectangle after
    // clamping.
    if (w <= 0 || h <= 0) return done(failure("the window is off the screen"));
    // Reading from the root window takes what the display composed there, not the window's own
    // drawing.
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, x, y, w, h);
    if (pixels == nullptr) return done(failure("the screen gave no picture"));
    gchar* png = nullptr;
    gsize size = 0;
    const bool encoded = gdk_pixbuf_save_to_buffer(pixels, &png, &size, "png", nullptr, nullptr);
    g_object_unref(pixels);
    if (!encoded) return done(failure("no PNG"));
    auto written = write_file_atomic(path, std::string(png, size), 0600);
    g_free(png);
    if (!written) return done(failure(written.error().text));
    done(json{{"ok", true}, {"width", w}, {"height", h}});
}

// ---- requests ----

json windows(const GtkShell& shell) {
    json list = json::array();
    for (const auto& label : shell.window_labels()) {
        GtkWidget* window = shell.window_widget(label);
        WebKitWebView* view = shell.window_view(label);
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        json entry{{"label", label},
                   {"url", uri ? uri : ""},
                   {"visible", window && gtk_widget_is_visible(window)},
                   {"focused", window && gtk_window_is_active(GTK_WINDOW(window))}};
        // Tests read the window's settings where the desktop reads them: its X properties.
        if (auto xid = x11_window_id(window)) entry["xid"] = *xid;
        list.push_back(std::move(entry));
    }
    return json{{"ok", true}, {"windows", std::move(list)}};
}

// A missing or non-string member yields an empty string, so callers test emptiness instead of
// presence.
std::string text_member(const json& request, const char* name) {
    auto it = request.find(name);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ops that need no page answer before returning; eval, click and snapshot answer later from their
// async callbacks.
void handle(GtkShell& shell, std::string_view line, Reply done) {
    if (line.size() > kMaxLine) return done(failure("the request is too long"));
    // Parsing runs with exceptions off: bad JSON becomes a discarded value instead of throwing.
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        return done(failure("a request is one JSON object on one line"));
    }
    const std::string op = text_member(request, "op");
    if (op == "windows") return done(windows(shell));
    if (op == "tray") {
        // What choosing the item in the tray's menu does; the test has no tray host to click in.
        const std::string item = text_member(request, "item");
        if (item.empty()) return done(failure("tray needs an item"));
        shell.on_tray_menu_event(item);
        return done(json{{"ok", true}});
    }
    if (op == "screen") {
        GtkWidget* window = shell.window_widget(text_member(request, "label"));
        if (window == nullptr) return done(failure("no such window"));
        return screen_picture(window, text_member(request, "path"), std::move(done));
    }
    if (op == "origin") {
        // Where the view's top-left corner lies on the screen, so a test can point at its parts
        // through the display.
        WebKitWebView* view = shell.window_view(text_member(request, "label"));
        GtkWidget* widget = GTK_WIDGET(view);
        if (view == nullptr || !gtk_widget_get_mapped(widget))
            return done(failure("no such window"));
        int x = 0;
        int y = 0;
        // The GDK window's screen position; a view without a window of its own adds its
        // allocation, as send_click does.
        gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
        if (!gtk_widget_get_has_window(widget)) {
            GtkAllocation a;
            gtk_widget_get_allocation(widget, &a);
            x += a.x;
            y += a.y;
        }
        return done(json{{"ok", true}, {"x", x}, {"y", y}});
    }
    // The remaining ops all work on a page, so the view is looked up once for all of them.
    if (op != "eval" && op != "click" && op != "snapshot") {
        return done(failure("unknown op \"" + op + "\""));
    }
    const std::string label = text_member(request, "label");
    WebKitWebView* view = shell.window_view(label);
    if (view == nullptr) return done(failure("no window \"" + label + "\""));
    if (op == "eval") {
        if (!request.contains("script") || !request["script"].is_string()) {
            return done(failure("eval needs a script"));
        }
        // The script gets no named variables; its result becomes the reply's value.
        return run_script(view, request["script"].get<std::string>(), nullptr, std::move(done));
    }
    if (op == "click") {
        const std::string selector = text_member(request, "selector");
        if (selector.empty()) return done(failure("click needs a selector"));
        // How long the pointer rests on the element before the press, in milliseconds.
        const auto rest = request.value("rest_ms", json(0));
        return click(view, selector,
                     std::chrono::milliseconds(
                         rest.is_number_integer()
                             ? std::clamp<std::int64_t>(rest.get<std::int64_t>(), 0, 10000)
                             : 0),
                     std::move(done));
    }
    snapshot(view, text_member(request, "path"), std::move(done));
}

// ---- the socket ----

struct Client {
    GtkShell* shell;
    GSocketConnection* connection;
    GDataInputStream* in;
};

// Unrefs the reader, closes and unrefs the connection, then frees the client; nothing may use the
// client afterwards.
void close_client(Client* client) {
    g_object_unref(client->in);
    g_io_stream_close(G_IO_STREAM(client->connection), nullptr, nullptr);
    g_object_unref(client->connection);
    delete client;
}

void read_next(Client* client);

void on_line(GObject* source, GAsyncResult* res, gpointer data) {
    auto* client = static_cast<Client*>(data);
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), res,
                                                           &length, nullptr);
    if (line == nullptr) return close_client(client);  // the test hung up, or sent no UTF-8
    const std::string text(line, length);
    g_free(line);
    // The next line is read only after the reply is written, so a client has one request in flight
    // at a time and replies keep request order.
    handle(*client->shell, text, [client](json reply) {
        const std::string out = dump(reply) + "\n";
        GOutputStream* stream = g_io_stream_get_output_stream(G_IO_STREAM(client->connection));
        // Replies are small and the peer reads each before its next request.
        if (!g_output_stream_write_all(stream, out.data(), out.size(), nullptr, nullptr, nullptr)) {
            return close_client(client);
        }
        read_next(client);
    });
}

void read_next(Client* client) {
    g_data_input_stream_read_line_async(client->in, G_PRIORITY_DEFAULT, nullptr, on_line, client);
}

// Each connection gets its own Client holding a connection reference and starts its read loop;
// returning TRUE tells GSocketService the connection is handled.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer shell) {
    auto* client = new Client{static_cast<GtkShell*>(shell),
                              G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
    client->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    // Only LF ends a line; a CR before it stays in the text, which the JSON parser takes as
    // whitespace.
    g_data_input_stream_set_newline_type(client->in, G_DATA_STREAM_NEWLINE_TYPE_LF);
    read_next(client);
    return TRUE;
}

// The folder the socket goes in: a real folder of this user's that nobody else may enter.
std::expected<void, std::string> check_folder(const std::filesystem::path& folder) {
    struct stat st{};
    // lstat instead of stat, so a symlink to a folder is seen as a link and refused by S_ISDIR.
    if (::lstat(folder.c_str(), &st) != 0) {
        return std::unexpected(folder.string() + ": " + std::strerror(errno));
    }
    // Mode bits 077 are group and other access; any of them set, e.g. 0750, fails the check.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return std::unexpected(folder.string() +
                               " is not a private folder of this user (mode 0700)");
    }
    return {};
}

}  // namespace

// Listens at `path` only after its folder passes check_folder; a bind or chmod failure frees the
// service and returns the error text.
std::expected<void, std::string> start_test_control(GtkShell& shell, const std::string& path) {
    const std::filesystem::path socket_path(path);
    if (!socket_path.is_absolute()) return std::unexpected(path + " is not an absolute path");
    if (auto ok = check_folder(socket_path.parent_path()); !ok) return ok;

    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GError* error = nullptr;
    const bool listening =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    g_object_unref(address);
    if (!listening) {
        std::string text = path + ": " + (error ? error->message : "can't listen");
        if (error) g_error_free(error);
        g_object_unref(service);
        return std::unexpected(text);
    }
    // The socket file is narrowed to this user's read and write before the service starts handling
    // connections; if that fails the file is removed.
    if (::chmod(path.c_str(), 0600) != 0) {
        const std::string text = path + ": " + std::strerror(errno);
        g_object_unref(service);
        ::unlink(path.c_str());
        return std::unexpected(text);
    }
    // The shell is passed by address to every connection, so it has to outlive the service.
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &shell);
    g_socket_service_start(service);
    // The service lives as long as the program; the test's folder takes the socket file with it.
    log::info(kTestControlLog, "test control listening", {{"socket", path}});
    return {};
}

}  // namespace brisko
