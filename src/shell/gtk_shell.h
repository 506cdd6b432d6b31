// The GTK side of ShellPort: windows by label, events to pages, the tray, notices, URLs, dialogs.
// Every GTK call runs on the main thread; calls from runtime threads are posted there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "core/core.h"
#include "core/windows.h"
#include "shell/app_context.h"
#include "shell/autostart.h"
#include "shell/notice_cycle.h"
#include "shell/web/frame.h"

namespace brisko {

class GtkShell final : public ShellPort {
  public:
    GtkShell(GtkApplication* app, AppContext context, Autostart autostart);
    ~GtkShell() override;

    void set_core(std::shared_ptr<Core> core) {
        core_ = core;
        commands_->manage_core(std::move(core));
    }
    // Hands the shell the central state and opens the page bridge to it: the local pages' web
    // data beside the app's, Agent Home's four desktop commands in `main`, and the dispatcher
    // behind every call. Before the first window.
    void attach_core(std::shared_ptr<Core> core);
    // The state the page and tray commands find; the meetings register here too.
    CommandState& commands() { return *commands_; }
    // The dispatcher the page bridge hands invocations to.
    InvokeHandler invoke_handler() const { return make_invoke_handler(commands_); }
    const AppContext& context() const { return context_; }
    AppContext& context() { return context_; }
    // The web views, the local pages' scheme and the page bridge.
    WebFrame& web() { return web_; }
    int exit_code() const { return exit_code_.load(); }

    // What opens links in the person's browser; the system's opener unless replaced (tests record
    // the links instead of starting a browser).
    using UrlOpener = std::function<std::expected<void, std::string>(const std::string&)>;
    void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }

    // Builds the tray menu and icon; fails when a menu item, the menu or the indicator can't be
    // built.
    std::expected<void, std::string> build_tray();
    // Removes this run's tray icon files; called once the event loop has ended.
    void remove_tray_icons();

    void open_main_ui() override;
    void show_agent_home(std::optional<std::string> route) override;
    void show_settings() override;
    void open_window(WindowSpec spec, std::function<void(bool)> done) override;
    void close_window(std::string label) override;
    void destroy_window(std::string label) override;
    void emit(std::string event, std::string payload_json, std::string label) override;
    void refresh_tray() override;
    void show_notice(NoticeDetails notice) override;
    void schedule_notice_hide() override;
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<bool, std::string> autostart_enabled() override;
    std::expected<void, std::string> set_autostart(bool on) override;
    void pick_folder(FolderPickerRequest request, std::function<void(FolderChoice)> done) override;
    void exit(int code) override;

    // Turns start at login on or off, stores what the system then reports and publishes the state.
    void set_autostart_now(bool on);
    void on_tray_menu_event(const std::string& id);

    // The primary monitor, or none when the display reports no monitor.
    static std::optional<MonitorGeometry> monitor_geometry();
    // The window with this label (tests look at how it was built); null when there is none.
    GtkWidget* window_widget(const std::string& label) const;
    WebKitWebView* window_view(const std::string& label) const;
    // The labels of the open windows, in label order.
    std::vector<std::string> window_labels() const;
    // How many times the tray's icon and tooltip were set (tests check the pair rule with it: the
    // indicator itself drops settings that change nothing, so the bus can't show it).
    int tray_icon_updates() const { return tray_icon_updates_; }

    // Runs fn on the main thread: at once when called there, else posted.
    static void on_main(std::function<void()> fn);

  private:
    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        bool local = false;
        std::function<void()> on_close_request;
    };
    struct TrayItems {
        GtkWidget* status = nullptr;
        GtkWidget* open = nullptr;
        // The notes item is two items, one shown at a time: a host that clicks the item it
        // showed reaches that item, whatever the session turned to since.
        GtkWidget* take_notes = nullptr;
        GtkWidget* stop_notes = nullptr;
        GtkWidget* sign = nullptr;
        GtkWidget* autostart = nullptr;
        gulong autostart_handler = 0;
        std::optional<std::pair<int, std::string>> last_shown;
    };

    bool show_existing(const std::string& label, bool focus = true);
    // The open asked for with `closes` closes of its label seen, on the main thread: shows or
    // builds the window unless a close came since.
    void open_asked(const WindowSpec& spec, std::uint64_t closes,
                    const std::function<void(bool)>& done);
    bool build_window(const WindowSpec& spec);
    // `opaque_card`: a floating page on a screen that can't show transparency draws its card
    // over the whole window.
    WebKitWebView* create_view(const WindowSpec& spec, bool opaque_card);
    WebKitWebContext* agent_home_context();
    void attach_agent_home(WebKitWebView* view);
    void tray_icon(int state, const std::string& tooltip);
    // Makes the indicator that puts `menu` and the icon last shown on the panel's tray.
    bool make_indicator(GtkMenu* menu);
    // The indicator library asks for the session bus and looks for the tray's watcher side by
    // side, and registers the icon only when the bus came first: on a loaded start the watcher's
    // answer can come first, and the icon then never reaches the tray. The shell holds the bus
    // while the tray lives, so the library's request is answered at once from the connection
    // already open (GIO lets the shared connection go with its last holder); and a while after
    // the indicator is made, one that isn't with a watcher on the bus is made again.
    void check_tray_later();
    void check_tray();
    static constexpr std::chrono::seconds kTrayCheck{3};
    static constexpr int kTrayRemakes = 3;
    // Shows "Stop taking notes" or "Take notes now", and hides the other.
    void show_notes_item(bool stops);
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static void on_float_unmap(GtkWidget* widget, gpointer self);
    // A floating window goes on screen only once its page has drawn: it is shown with an empty
    // shape (mapped, so the engine draws its page; the screen still shows what lies beneath) and
    // takes its whole shape once the page says it has drawn, or after a limit.
    void show_float(GtkWidget* window, WebKitWebView* view);
    // Whether the notice shows (or there is nothing to wait for): not while its window waits for
    // its page to draw. Main thread.
    bool notice_on_screen() const;
    void reveal_when_drawn(GtkWidget* window, WebKitWebView* view);
    static constexpr std::chrono::seconds kDrawnLimit{10};
    // Destroys the settings window once it has stayed closed for a while.
    void release_settings_later();
    static constexpr std::chrono::seconds kSettingsRelease{30};

    GtkApplication* app_;
    AppContext context_;
    Autostart autostart_;
    WebFrame web_;
    std::shared_ptr<Core> core_;
    std::map<std::string, Window> windows_;  // main thread only
    // Opens asked for and not yet run on the main thread, by label, and the closes asked for
    // since the first of them: an open that a close overtook builds nothing. A flood of prompts
    // withdrawn as fast as they come then costs no window or web process each.
    struct AskedOpens {
        int waiting = 0;
        std::uint64_t closes = 0;
    };
    std::mutex asked_mutex_;
    std::map<std::string, AskedOpens> asked_opens_;
    std::set<guint> settling_;  // the pending builds of windows that wait, wanted; main thread
    TrayItems tray_;
    void* indicator_ = nullptr;
    GDBusConnection* tray_bus_ = nullptr;  // held for the indicator; see check_tray_later
    std::pair<int, std::string> tray_shown_{2, "Brisko"};  // the icon's state and tooltip
    guint tray_check_ = 0;  // the pending check of the indicator's registration; main thread
    int tray_remakes_ = 0;
    std::string icon_dir_;
    std::atomic<int> exit_code_{0};
    std::shared_ptr<CommandState> commands_ = std::make_shared<CommandState>(nullptr);
    NoticeCycle notices_;
    WebKitWebContext* agent_home_context_ = nullptr;
    UrlOpener url_opener_;
    int tray_icon_updates_ = 0;   // main thread only
    guint settings_release_ = 0;  // the pending release of a closed settings window; main thread
};

}  // namespace brisko
