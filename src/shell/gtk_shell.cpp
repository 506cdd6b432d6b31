#include "shell/gtk_shell.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "auth/session.h"
#include "core/app_state.h"
#include "core/async.h"
#include "core/log.h"
#include "core/notes_hooks.h"
#include "core/runtime.h"
#include "icons/tray_icon.h"
#include "shell/tray_folder.h"

namespace brisko {
namespace {

constexpr const char* kTarget = "brisko_desktop_lib::windows";

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    std::unique_ptr<Posted> p(static_cast<Posted*>(data));
    p->fn();
    return G_SOURCE_REMOVE;
}

std::string js_string(const std::string& s) {
    // JSON text is a JavaScript expression; keep the payload as one string literal.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Until the local pages are embedded, a local window shows a plain page with its title.
std::string placeholder_page(const std::string& title) {
    return "<!doctype html><html><head><meta charset='utf-8'><title>Brisko</title>"
           "<style>body{font:15px system-ui,sans-serif;margin:48px;color:#222}</style></head>"
           "<body><h1>Brisko</h1><p>" +
           title + "</p></body></html>";
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, AppContext context, Autostart autostart)
    : app_(app), context_(std::move(context)), autostart_(std::move(autostart)) {}

GtkShell::~GtkShell() = default;

void GtkShell::on_main(std::function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    g_main_context_invoke(nullptr, run_posted, new Posted{std::move(fn)});
}

// ---- windows ----

bool GtkShell::show_existing(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    gtk_window_deiconify(GTK_WINDOW(it->second.window));
    gtk_window_present(GTK_WINDOW(it->second.window));
    return true;
}

void GtkShell::build_window(const WindowSpec& spec) {
    GtkWidget* window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
    gtk_window_set_accept_focus(GTK_WINDOW(window), spec.focus);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry geo{};
        geo.min_width = spec.min_width;
        geo.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    if (spec.top_right) {
        int x = 1200;
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle r;
            gdk_monitor_get_geometry(monitor, &r);
            x = r.x + r.width - spec.width - 16;
        }
        gtk_window_move(GTK_WINDOW(window), x, 36);
    } else if (spec.url.empty()) {
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    const bool local = spec.url.empty();
    if (local) {
        webkit_web_view_load_html(view, placeholder_page(spec.page).c_str(), "about:blank");
    } else {
        webkit_web_view_load_uri(view, spec.url.c_str());
    }

    g_object_set_data_full(G_OBJECT(window), "brisko-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
    windows_[spec.label] = Window{window, view, local, spec.on_close_request};
    gtk_widget_show_all(window);
    log::debug(kTarget, "opened a window", {{"label", spec.label}});
    if (spec.focus) gtk_window_present(GTK_WINDOW(window));
}

gboolean GtkShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string label =
        static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "brisko-label"));
    // Agent Home and settings are only hidden, so they come back with their page and state.
    if (label == "main" || label == "settings") {
        gtk_widget_hide(widget);
        return TRUE;
    }
    auto it = self->windows_.find(label);
    if (it != self->windows_.end() && it->second.on_close_request) {
        auto handler = it->second.on_close_request;
        handler();
    }
    return FALSE;
}

void GtkShell::on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* label =
        static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "brisko-label"));
    if (label == nullptr) return;
    auto it = self->windows_.find(label);
    if (it != self->windows_.end() && it->second.window == widget) self->windows_.erase(it);
}

void GtkShell::open_main_ui() {
    on_main([this] {
        if (core_ && has_session(*core_)) {
            show_agent_home(std::nullopt);
        } else {
            show_settings();
        }
    });
}

void GtkShell::show_agent_home(std::optional<std::string> route) {
    on_main([this, route = std::move(route)] {
        if (!core_) return;
        const std::string url = core_->config.app_url + route.value_or("");
        auto it = windows_.find("main");
        if (it != windows_.end()) {
            if (route) webkit_web_view_load_uri(it->second.view, url.c_str());
            show_existing("main");
            return;
        }
        WindowSpec spec;
        spec.label = "main";
        spec.url = url;
        spec.width = 1280;
        spec.height = 820;
        spec.min_width = 880;
        spec.min_height = 600;
        build_window(spec);
        if (windows_.find("main") == windows_.end()) log::warn(kTarget, "couldn't open Agent Home");
    });
}

void GtkShell::show_settings() {
    on_main([this] {
        if (show_existing("settings")) return;
        WindowSpec spec;
        spec.label = "settings";
        spec.page = "index.html";
        spec.width = 560;
        spec.height = 720;
        spec.min_width = 480;
        spec.min_height = 560;
        build_window(spec);
    });
}

void GtkShell::open_window(WindowSpec spec, std::function<void(bool)> done) {
    on_main([this, spec = std::move(spec), done = std::move(done)] {
        bool shown = show_existing(spec.label);
        if (!shown) {
            build_window(spec);
            shown = windows_.count(spec.label) > 0;
        }
        if (done) done(shown);
    });
}

void GtkShell::close_window(std::string label) {
    on_main([this, label = std::move(label)] {
        auto it = windows_.find(label);
        if (it != windows_.end()) gtk_widget_destroy(it->second.window);
    });
}

void GtkShell::destroy_window(std::string label) { close_window(std::move(label)); }

void GtkShell::emit(std::string event, std::string payload, std::string label) {
    on_main(
        [this, event = std::move(event), payload = std::move(payload), label = std::move(label)] {
            const std::string script =
                "window.dispatchEvent(new CustomEvent('brisko-event',{detail:{event:" +
                js_string(event) + ",payload:" + js_string(payload) + "}}));";
            for (auto& [name, w] : windows_) {
                // Remote pages (Agent Home) never receive the app's events.
                if (!w.local || (!label.empty() && name != label)) continue;
                webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
            }
        });
}

// ---- notices ----

void GtkShell::show_notice(NoticeDetails notice) {
    notice_generation_.fetch_add(1);
    on_main([this, notice = std::move(notice)] {
        if (!show_existing("notice")) {
            WindowSpec spec;
            spec.label = "notice";
            spec.page = "notice.html";
            spec.width = 380;
            spec.height = 76;
            spec.top_right = true;
            spec.resizable = false;
            spec.always_on_top = true;
            spec.focus = false;
            build_window(spec);
            if (!windows_.count("notice")) {
                log::warn(kTarget, "couldn't show the notice");
                return;
            }
        }
        nlohmann::ordered_json payload = {{"agent_name", notice.agent_name},
                                          {"avatar_seed", notice.avatar_seed},
                                          {"text", notice.text}};
        emit("notice",
             payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
             "notice");
    });
}

void GtkShell::schedule_notice_hide() {
    const std::uint64_t generation = notice_generation_.load();
    auto after = [this](std::chrono::milliseconds d) {
        auto real = core_ ? scaled_limit(*core_, d) : d;
        return static_cast<guint>(real.count());
    };
    struct Hide {
        GtkShell* self;
        std::uint64_t generation;
        guint second_delay;
    };
    on_main([this, generation, first = after(std::chrono::milliseconds(2500)),
             second = after(std::chrono::milliseconds(300))] {
        g_timeout_add(
            first,
            [](gpointer data) -> gboolean {
                auto* h = static_cast<Hide*>(data);
                if (h->self->notice_generation_.load() != h->generation) {
                    delete h;
                    return G_SOURCE_REMOVE;
                }
                h->self->emit("notice-hide", "null", "notice");
                g_timeout_add(
                    h->second_delay,
                    [](gpointer d) -> gboolean {
                        std::unique_ptr<Hide> hide(static_cast<Hide*>(d));
                        if (hide->self->notice_generation_.load() != hide->generation)
                            return G_SOURCE_REMOVE;
                        auto it = hide->self->windows_.find("notice");
                        if (it != hide->self->windows_.end()) gtk_widget_hide(it->second.window);
                        return G_SOURCE_REMOVE;
                    },
                    h);
                return G_SOURCE_REMOVE;
            },
            new Hide{this, generation, second});
    });
}

// ---- URL opener, start at login, dialogs, exit ----

std::expected<void, std::string> GtkShell::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no application to open the link";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

std::expected<bool, std::string> GtkShell::autostart_enabled() { return autostart_.is_enabled(); }

std::expected<void, std::string> GtkShell::set_autostart(bool on) {
    return on ? autostart_.enable() : autostart_.disable();
}

void GtkShell::set_autostart_now(bool on) {
    if (!core_) return;
    if (auto r = set_autostart(on); !r) {
        log::warn("brisko_desktop_lib::commands", "couldn't change start at login",
                  {{"error", r.error()}});
    }
    auto now = autostart_enabled();
    core_->autostart.set(now ? *now : on);
    emit_state(*core_);
}

void GtkShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
    on_main([done = std::move(done)] {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            "Choose a folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", "Cancel");
        std::optional<std::string> chosen;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
                chosen = path;
                g_free(path);
            }
        }
        g_object_unref(chooser);
        done(chosen);
    });
}

void GtkShell::remove_tray_icons() {
    if (icon_dir_.empty()) return;
    if (auto removed = remove_tray_folder(icon_dir_); !removed) {
        log::warn("brisko_desktop_lib::tray", "couldn't remove the tray icon folder",
                  {{"error", removed.error()}});
    }
    icon_dir_.clear();
}

void GtkShell::exit(int code) {
    exit_code_ = code;
    on_main([this] {
        g_application_release(G_APPLICATION(app_));
        g_application_quit(G_APPLICATION(app_));
    });
}

// ---- tray ----

namespace {
GtkWidget* menu_item(GtkWidget* menu, const char* text, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    gtk_widget_set_sensitive(item, enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}
void separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}
struct MenuAction {
    GtkShell* shell;
    std::string id;
};
void on_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<MenuAction*>(data);
    a->shell->on_tray_menu_event(a->id);
}
void connect_action(GtkWidget* item, GtkShell* shell, const char* id,
                    const char* signal = "activate") {
    g_signal_connect_data(
        item, signal, G_CALLBACK(on_activate), new MenuAction{shell, id},
        [](gpointer d, GClosure*) { delete static_cast<MenuAction*>(d); }, GConnectFlags(0));
}

bool tray_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    bool present = false;
    if (reply) {
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return present;
}
}  // namespace

std::expected<void, std::string> GtkShell::build_tray() {
    if (!core_) return std::unexpected("no central state");
    Core& core = *core_;
    const bool session = has_session(core);
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected("couldn't build the tray menu");

    tray_.status = menu_item(menu, status_line_text(core).c_str(), false);
    separator(menu);
    tray_.open = menu_item(menu, "Open Brisko", true);
    connect_action(tray_.open, this, "open");
    connect_action(menu_item(menu, "Laptop access & folders\u2026", true), this, "settings");
    separator(menu);
    tray_.notes = menu_item(
        menu, notes_session_active(core) ? "Stop taking notes" : "Take notes now", session);
    connect_action(tray_.notes, this, "notes");
    connect_action(menu_item(menu, "Your meetings", true), this, "meetings");
    separator(menu);
    tray_.autostart = gtk_check_menu_item_new_with_label("Start Brisko when you log in");
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(tray_.autostart), core.autostart.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), tray_.autostart);
    connect_action(tray_.autostart, this, "autostart", "toggled");
    tray_.autostart_handler =
        g_signal_handler_find(tray_.autostart, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                              reinterpret_cast<gpointer>(on_activate), nullptr);
    connect_action(menu_item(menu, "Help", true), this, "help");
    separator(menu);
    tray_.sign = menu_item(menu, session ? "Sign out" : "Sign in\u2026", true);
    connect_action(tray_.sign, this, "sign");
    GtkWidget* quit = menu_item(menu, "Quit Brisko", true);
    connect_action(quit, this, "quit");
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    gtk_widget_show_all(menu);

    // The icon is drawn by the program; the indicator takes it as a file in a private folder.
    // Runs that ended without tidying up (killed, crashed) left their folders behind.
    const char* runtime_dir = g_get_user_runtime_dir();
    const std::filesystem::path runtime(runtime_dir ? runtime_dir : g_get_tmp_dir());
    for (const auto& name : remove_stale_tray_folders(runtime)) {
        log::debug("brisko_desktop_lib::tray", "removed a tray icon folder left by an earlier run",
                   {{"folder", name}});
    }
    icon_dir_ = tray_folder_path(runtime, ::getpid()).string();
    if (auto made = make_tray_folder(icon_dir_); !made) {
        log::warn("brisko_desktop_lib::tray", "couldn't prepare the tray icon folder",
                  {{"error", made.error()}});
    }
    for (int state = 0; state < 4; ++state) {
        auto pixels = draw_tray_icon(static_cast<std::uint8_t>(state));
        GdkPixbuf* pix =
            gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize,
                                     kTrayIconSize, kTrayIconSize * 4, nullptr, nullptr);
        std::string file = icon_dir_ + "/brisko-tray-" + std::to_string(state) + ".png";
        gdk_pixbuf_save(pix, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(pix);
    }
    AppIndicator* indicator = app_indicator_new_with_path(
        "brisko", "brisko-tray-2", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    if (!indicator) return std::unexpected("couldn't build the tray icon");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator, "Brisko");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    indicator_ = indicator;
    tray_icon(tray_icon_state(core), "Brisko");
    if (!tray_host_present()) {
        log::warn("brisko_desktop_lib::tray",
                  "no system tray host is running; the Brisko icon may not be shown");
    }
    return {};
}

void GtkShell::tray_icon(int state, const std::string& tooltip) {
    if (!indicator_) return;
    auto* indicator = static_cast<AppIndicator*>(indicator_);
    std::string name = "brisko-tray-" + std::to_string(state);
    app_indicator_set_icon_full(indicator, name.c_str(), tooltip.c_str());
    app_indicator_set_title(indicator, tooltip.c_str());
}

void GtkShell::refresh_tray() {
    on_main([this] {
        if (!core_ || !indicator_) return;
        Core& core = *core_;
        const bool notes = notes_session_active(core);
        const bool session = has_session(core);
        const std::string status = status_line_text(core);
        gtk_menu_item_set_label(GTK_MENU_ITEM(tray_.status),
                                notes ? "Taking notes" : status.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(tray_.notes),
                                notes ? "Stop taking notes" : "Take notes now");
        gtk_widget_set_sensitive(tray_.notes, session);
        gtk_menu_item_set_label(GTK_MENU_ITEM(tray_.sign), session ? "Sign out" : "Sign in\u2026");
        // Setting the mark must not count as the person's click.
        g_signal_handler_block(tray_.autostart, tray_.autostart_handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(tray_.autostart), core.autostart.get());
        g_signal_handler_unblock(tray_.autostart, tray_.autostart_handler);
        const int state = tray_icon_state(core);
        if (!tray_.last_shown || tray_.last_shown->first != state ||
            tray_.last_shown->second != status) {
            tray_icon(state, "Brisko \u00b7 " + status);
            tray_.last_shown = std::make_pair(state, status);
        }
    });
}

void GtkShell::on_tray_menu_event(const std::string& id) {
    if (!core_) return;
    auto core = core_;
    if (id == "open" || id == "help") {
        if (has_session(*core)) {
            show_agent_home(id == "help" ? std::optional<std::string>("/help") : std::nullopt);
        } else {
            show_settings();
        }
    } else if (id == "meetings") {
        show_agent_home("/meetings");
    } else if (id == "settings") {
        show_settings();
    } else if (id == "autostart") {
        set_autostart_now(!core->autostart.get());
    } else if (id == "sign") {
        if (has_session(*core)) {
            core->runtime->spawn(perform_sign_out(core, Status::signed_out, true), "sign-out");
        } else {
            show_settings();
            core->runtime->spawn(
                [](std::shared_ptr<Core> c) -> boost::asio::awaitable<void> {
                    (void)co_await run_oidc_sign_in(c);
                }(core),
                "sign-in");
        }
    } else if (id == "notes") {
        if (core->notes) {
            if (notes_session_active(*core)) {
                core->notes->stop();
            } else {
                core->notes->start_by_hand();
            }
        }
    } else if (id == "quit") {
        exit(0);
    }
}

}  // namespace brisko
