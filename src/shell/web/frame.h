// The program's web views: the local pages' scheme, the page bridge (commands in, events out) and
// the permission check between them. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "commands/invocation.h"
#include "context/assets.h"
#include "context/permissions.h"
#include "context/refused_calls.h"

namespace brisko {

class WebFrame {
  public:
    explicit WebFrame(const AssetTable& assets = shipped_assets());
    ~WebFrame();
    WebFrame(const WebFrame&) = delete;
    WebFrame& operator=(const WebFrame&) = delete;

    // Where the web data (cookies, storage) of the views is kept; before the first view. Without
    // one it lives in memory for the run.
    void set_data_dir(std::string dir) { data_dir_ = std::move(dir); }
    void set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }
    // Lets the remote Agent Home page in `main` call its four desktop commands. Before `main` is
    // built; false, with a warning, when the URL has no origin.
    bool add_agent_home(std::string_view app_url);

    // A view for the window `label`, not yet loaded. Local windows get the page bridge on the local
    // origin; `main` gets it on the Agent Home origin only. `context` is the frame's own web
    // context unless another is given (Agent Home keeps its web data apart).
    WebKitWebView* create_view(const std::string& label, WebKitWebContext* context = nullptr);
    // "brisko-app://app/" followed by a page path such as "prompt.html?id=7".
    static std::string local_url(std::string_view page);

    // Sends an event to the views of `label` (every view when empty) that show a local page allowed
    // to listen; never to a remote page.
    void emit(std::string_view event, std::string_view payload_json, std::string_view label = {});

    const Acl& acl() const { return acl_; }

    // Marks a window placed by its top-right corner, with that corner's place (logical units): when
    // its page changes the window's width, it grows or shrinks to the left, its right edge and its
    // top staying where they are.
    static void keep_right_edge(GtkWindow* window, int right, int top);

    // Calls `done` once the local page of `view` has drawn its view (its `#app` holds what it
    // shows, and frames with it have gone to the screen), or with false when that can't be known
    // (the page went, or isn't one of ours). Waits for a load under way first. Never after
    // `cancel` is cancelled.
    static void when_drawn(WebKitWebView* view, GCancellable* cancel,
                           std::function<void(bool)> done);

  private:
    struct View {
        std::string label;
        WebKitWebView* view = nullptr;
        gulong message_handler = 0;
        gulong load_handler = 0;
        // The events the page shown now listens to, and the last event sent to this window by
        // label while its page did not listen to it yet (its name and delivery script). The
        // events sent by label tell what the window shows now (a notice, its hide, the levels):
        // the last one is what the page must show once it listens.
        std::set<std::string> listening;
        std::optional<std::pair<std::string, std::string>> held;
    };

    WebKitWebContext* context();
    void add_bridge(WebKitUserContentManager* manager, const std::vector<Origin>& origins);
    void on_call(WebKitUserContentManager* manager, JSCValue* value,
                 WebKitScriptMessageReply* reply);
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_view_gone(gpointer self, GObject* view);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    // The page of `view` listens to `event` now: what was held for it goes out.
    void start_listening(View& view, const std::string& event);
    // Lets the local pages' web context go once no view shows a local page, with the engine's
    // network process that lives as long as the context; the next local page makes a new one.
    static gboolean release_idle_context(gpointer self);

    const AssetTable& assets_;
    Acl acl_;
    RefusedCallLog refused_;  // main thread only, like every page call
    std::optional<Origin> agent_home_;
    InvokeHandler handler_;
    std::string data_dir_;
    WebKitWebContext* context_ = nullptr;
    guint context_release_ = 0;  // the pending release of an unused context; main thread
    std::map<WebKitUserContentManager*, View> views_;
};

}  // namespace brisko
