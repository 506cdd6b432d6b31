#include "shell/folder_chooser.h"

#include <sys/stat.h>

#include <cstring>

#include "base/paths.h"

namespace brisko {

std::optional<std::string> typed_folder_path(std::string_view typed, const std::string& current,
                                             const std::optional<std::string>& home) {
    if (typed.empty()) return std::nullopt;
    std::string path;
    if (typed == "~" || typed.starts_with("~/")) {
        if (!home || home->empty()) return std::nullopt;
        path = *home + std::string(typed.substr(1));
    } else if (typed.starts_with("/")) {
        path = std::string(typed);
    } else {
        if (current.empty()) return std::nullopt;
        path = current + "/" + std::string(typed);
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return path;
}

namespace {

constexpr const char* kFollowed = "brisko-typed-paths";
constexpr const char* kTyped = "brisko-typed";
constexpr const char* kPersonEdits = "brisko-person-edits";

// What the person typed into the location line, as far as the line shows: its text after their
// last own edit. The dialog writes completions after it (and drops their selection on Enter).
std::string* typed_of(GtkWidget* entry) {
    return static_cast<std::string*>(g_object_get_data(G_OBJECT(entry), kTyped));
}

// Whether the edit under way is the person's: typing the key's own character, pasting (Ctrl+V,
// Shift+Insert, the mouse) or deleting. The completion the dialog adds comes with no event, or
// with a key whose character it isn't.
bool persons_insertion(const char* text, int length) {
    GdkEvent* event = gtk_get_current_event();
    if (!event) return false;
    bool person = false;
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
        person = true;
    } else if (event->type == GDK_KEY_PRESS) {
        const guint32 ch = gdk_keyval_to_unicode(event->key.keyval);
        char typed[8] = {};
        const int n = ch ? g_unichar_to_utf8(ch, typed) : 0;
        person =
            (n > 0 && std::string_view(typed, static_cast<std::size_t>(n)) ==
                          std::string_view(text, length < 0 ? std::strlen(text)
                                                            : static_cast<std::size_t>(length))) ||
            (event->key.state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    }
    gdk_event_free(event);
    return person;
}

void on_insert(GtkEditable* entry, const char* text, int length, int*, gpointer) {
    if (persons_insertion(text, length))
        g_object_set_data(G_OBJECT(entry), kPersonEdits, GINT_TO_POINTER(1));
}

void on_delete(GtkEditable* entry, int, int, gpointer) {
    GdkEvent* event = gtk_get_current_event();
    if (!event) return;
    if (event->type == GDK_KEY_PRESS || event->type == GDK_BUTTON_PRESS)
        g_object_set_data(G_OBJECT(entry), kPersonEdits, GINT_TO_POINTER(1));
    gdk_event_free(event);
}

void on_changed(GtkEditable* entry, gpointer) {
    if (!g_object_get_data(G_OBJECT(entry), kPersonEdits)) return;
    g_object_set_data(G_OBJECT(entry), kPersonEdits, nullptr);
    if (std::string* typed = typed_of(GTK_WIDGET(entry)))
        *typed = gtk_entry_get_text(GTK_ENTRY(entry));
}

// The location line's text as the person typed it, without what the dialog completed after it.
std::string typed_text(GtkEntry* entry) {
    const char* text = gtk_entry_get_text(entry);
    std::string all = text ? text : "";
    if (const std::string* typed = typed_of(GTK_WIDGET(entry));
        typed && !typed->empty() && all.starts_with(*typed)) {
        return *typed;
    }
    // A completion still selected at the end is not taken either.
    int start = 0, end = 0;
    if (gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end) &&
        end == g_utf8_strlen(all.c_str(), -1)) {
        const char* cut = g_utf8_offset_to_pointer(all.c_str(), start);
        all.resize(static_cast<std::size_t>(cut - all.c_str()));
    }
    return all;
}

// When the location line has the focus and names a folder, it gets that folder's plain path.
void settle_typed_path(GtkWidget* dialog) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (!focus || !GTK_IS_ENTRY(focus)) return;
    std::string current;
    if (gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
        current = folder;
        g_free(folder);
    }
    auto folder = typed_folder_path(typed_text(GTK_ENTRY(focus)), current, home_dir());
    if (!folder) return;
    gtk_entry_set_text(GTK_ENTRY(focus), folder->c_str());
    gtk_editable_set_position(GTK_EDITABLE(focus), -1);
}

// Enter in the location line activates it; this runs before the dialog reads the line, and
// also when the completion's list had the key first.
void on_path_entered(GtkEntry*, gpointer dialog) { settle_typed_path(GTK_WIDGET(dialog)); }

// The location line is made when the person first asks for it (Ctrl+L); it is followed once it
// takes the focus.
void on_set_focus(GtkWindow* dialog, GtkWidget* focus, gpointer) {
    if (!focus || !GTK_IS_ENTRY(focus) || g_object_get_data(G_OBJECT(focus), kFollowed)) return;
    g_object_set_data(G_OBJECT(focus), kFollowed, GINT_TO_POINTER(1));
    const char* text = gtk_entry_get_text(GTK_ENTRY(focus));
    g_object_set_data_full(G_OBJECT(focus), kTyped, new std::string(text ? text : ""),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(focus, "insert-text", G_CALLBACK(on_insert), nullptr);
    g_signal_connect(focus, "delete-text", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(focus, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(focus, "activate", G_CALLBACK(on_path_entered), dialog);
}

gboolean on_accept_press(GtkWidget*, GdkEventButton*, gpointer dialog) {
    settle_typed_path(GTK_WIDGET(dialog));
    return FALSE;
}

}  // namespace

void follow_typed_folder_paths(const std::string& title) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        GtkWidget* window = GTK_WIDGET(it->data);
        if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || g_object_get_data(G_OBJECT(window), kFollowed))
            continue;
        const char* shown = gtk_window_get_title(GTK_WINDOW(window));
        if (!shown || title != shown) continue;
        g_object_set_data(G_OBJECT(window), kFollowed, GINT_TO_POINTER(1));
        g_signal_connect(window, "set-focus", G_CALLBACK(on_set_focus), nullptr);
        on_set_focus(GTK_WINDOW(window), gtk_window_get_focus(GTK_WINDOW(window)), nullptr);
        // The accept button reads the line when it is released; it is settled at the press.
        if (GtkWidget* accept =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT)) {
            g_signal_connect(accept, "button-press-event", G_CALLBACK(on_accept_press), window);
        }
    }
    g_list_free(windows);
}

}  // namespace brisko
