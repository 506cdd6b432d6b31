#include "shell/run.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/setup.h"
#include "app/tasks.h"
#include "auth/session.h"
#include "commands/meetings_adapter.h"
#include "config/prefs_update.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/runtime.h"
#include "shell/app_context.h"
#include "shell/appearance.h"
#include "shell/gtk_shell.h"
#ifdef BRISKO_TEST_CONTROL
#include "shell/test_control.h"
#endif

namespace brisko {
namespace {

constexpr const char* kAppLog = "brisko_desktop_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long Quit waits for prefs.json to be written.
constexpr std::chrono::seconds kQuitSaveLimit{5};

struct App {
    bool background = false;
    bool activated_once = false;
    bool setup_failed = false;
    GtkShell* shell = nullptr;
    std::shared_ptr<Core> core;
    std::unique_ptr<DesktopAppearance> appearance;
};

// The set-up hook: runs once on the main thread when the event loop starts.
std::expected<void, std::string> setup_app(App& app) {
    SetupOptions options;
    options.shell = app.shell;
    options.runtime = &Runtime::global();
    auto setup = setup_core(options);
    if (!setup) return std::unexpected(setup.error());
    app.core = setup->core;
    // Page commands find the core and the meetings from here on; before, they get the state error.
    app.shell->attach_core(app.core);
    if (setup->meetings) app.shell->commands().manage_meetings(meeting_commands(setup->meetings));

    if (auto tray = app.shell->build_tray(); !tray) return std::unexpected(tray.error());
    log::info("brisko_desktop_lib::tray", "tray ready");

    start_tasks(app.core, setup->meetings);
    if (!app.background) app.shell->open_main_ui();
    emit_state(*app.core);
    return {};
}

void on_startup(GApplication* gapp, gpointer data) {
    auto* app = static_cast<App*>(data);
    // Closing windows never ends the process; only Quit releases this hold.
    g_application_hold(gapp);
    // Before any window, so the first page already opens in the desktop's light or dark.
    app->appearance = DesktopAppearance::follow(g_application_get_dbus_connection(gapp));
#ifdef BRISKO_TEST_CONTROL
    // Test builds only: before the set-up, so a test sees every window from the first.
    if (const char* socket = std::getenv(kTestControlSocketEnv); socket && *socket) {
        if (auto r = start_test_control(*app->shell, socket); !r) {
            std::fprintf(stderr, "error while opening the test control: %s\n", r.error().c_str());
            app->setup_failed = true;
            g_application_release(gapp);
            g_application_quit(gapp);
            return;
        }
    }
#endif
    if (auto r = setup_app(*app); !r) {
        std::fprintf(stderr, "error while setting up the Brisko app: %s\n", r.error().c_str());
        app->setup_failed = true;
        g_application_release(gapp);
        g_application_quit(gapp);
    }
}

// The first activation is the launch itself; every later one is a second launch handed over.
void on_app_activate(GApplication*, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (!app->activated_once) {
        app->activated_once = true;
        return;
    }
    log::info(kAppLog, "the app was launched again");
    if (app->shell) app->shell->open_main_ui();
}

void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->activated_once = true;
    std::vector<std::string> urls;
    for (gint i = 0; i < n; ++i) {
        char* uri = g_file_get_uri(files[i]);
        if (uri) {
            urls.emplace_back(uri);
            g_free(uri);
        }
    }
    // The links themselves may carry a sign-in code, so only their number is logged.
    log::info(kAppLog, "a link reached the app", {{"links", std::to_string(urls.size())}});
    if (app->core) on_deep_link(*app->core, urls);
}

struct ContextJob {
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
};

void* build_context_thread(void* arg) {
    pthread_setname_np(pthread_self(), "brisko-context");
    static_cast<ContextJob*>(arg)->result = build_app_context();
    return nullptr;
}

// SIGTERM (logout, `kill`) and SIGINT (Ctrl+C in a terminal) are how a session asks the app to
// end: they end the event loop like Quit, with status 0, so the teardown after it runs and the
// tray icon files go. A second signal while the teardown runs ends the process at once.
// Main thread only.
bool g_stopping = false;

template <int Signal>
gboolean on_stop_signal(gpointer data) {
    if (g_stopping) std::_Exit(0);
    g_stopping = true;
    log::info(kAppLog, Signal == SIGTERM ? "asked to stop (SIGTERM); quitting"
                                         : "interrupted (SIGINT); quitting");
    static_cast<GtkShell*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
}

bool session_bus_available() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    g_object_unref(bus);
    return true;
}

}  // namespace

int run(int argc, char** argv) {
    // Asking for help or the version, or an unknown option, starts nothing and leaves a running
    // instance alone.
    if (auto answer = command_line_answer(std::vector<std::string>(argv, argv + argc))) {
        std::FILE* out = answer->status == 0 ? stdout : stderr;
        std::fputs(answer->text.c_str(), out);
        return std::fflush(out) == 0 ? answer->status : 1;
    }

    // Logging, filtered by BRISKO_LOG, in colour unless NO_COLOR says otherwise.
    const bool colour = log::colour_from_env(std::getenv("NO_COLOR"));
    log::init(log::filter_from_env(std::getenv("BRISKO_LOG")), colour);

    // The background flag, and the arguments left for the single-instance facility.
    App app;
    app.background = background_flag(std::vector<std::string>(argv, argv + argc));
    // The single-instance facility gets only brisko: links (handed to the running instance's
    // `open`); any other argument would be refused as an unknown option or taken for a file.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || std::strncmp(argv[i], "brisko:", 7) == 0) args.push_back(argv[i]);
    }

    // The application context, built on a thread with an 8 MiB stack.
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
        std::fprintf(stderr,
                     "couldn't create a thread with an 8 MiB stack to build the app context\n");
        std::exit(101);
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "building the application context failed: %s\n",
                     job.result.error().c_str());
        std::exit(101);
    }

    // GTK would load the GL driver at start-up just to probe it (tens of MB for a tray icon);
    // the web views present their frames without it. A value the person set wins.
    g_setenv("GDK_GL", "disable", FALSE);
    // The floating windows need to be placed and kept above the others, which Wayland leaves to
    // the compositor: where a Wayland session offers X11 (XWayland) the windows go through it,
    // else through Wayland itself. A GDK_BACKEND the person set still chooses among these.
    gdk_set_allowed_backends("x11,wayland");

    // The application: single instance over the session bus, deep links through `open`.
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (!session_bus_available()) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    GtkApplication* gapp = gtk_application_new(job.result->identifier.c_str(), flags);
    if (gapp == nullptr) {
        std::fprintf(stderr, "error while building the Brisko app: invalid application id\n");
        std::exit(101);
    }
    std::error_code exe_error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
    if (exe_error) exe = std::filesystem::absolute(argv[0], exe_error);
    GtkShell shell(gapp, std::move(*job.result), Autostart::for_this_user(exe));
    app.shell = &shell;
    g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), &app);
    g_signal_connect(gapp, "activate", G_CALLBACK(on_app_activate), &app);
    g_signal_connect(gapp, "open", G_CALLBACK(on_open), &app);

    g_unix_signal_add(SIGTERM, on_stop_signal<SIGTERM>, &shell);
    g_unix_signal_add(SIGINT, on_stop_signal<SIGINT>, &shell);

    // The event loop; only the tray's Quit (or a stop signal) ends it.
    int status = g_application_run(G_APPLICATION(gapp), static_cast<int>(args.size()), args.data());
    if (shell.exit_code() != 0) status = shell.exit_code();
    if (app.setup_failed) status = 1;
    // The process ends without unwinding below, so the icon folder goes here, on every way out
    // of the event loop (Quit, a failed set-up).
    shell.remove_tray_icons();
    if (app.core) {
        // The windows go at once; a change made just before (a grant removed) still reaches
        // prefs.json, unless the disk stalls past the limit.
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
        g_list_free(windows);
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
        (void)save_prefs_before_quit(*app.core, kQuitSaveLimit);
    }
    // Runtime threads may still hold Core; end the process without unwinding them.
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace brisko
