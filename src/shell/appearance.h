// Keeps GTK's dark preference in step with the desktop's colour-scheme setting, live, so the local
// pages' `prefers-color-scheme` follows the desktop while they are open. Main thread only.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>

namespace brisko {

// The desktop's colour-scheme values, as the settings portal numbers them.
enum class ColorScheme { no_preference = 0, prefer_dark = 1, prefer_light = 2 };

// Reads a `color-scheme` value as the portal sends it (an unsigned integer, possibly wrapped in
// variants); none for anything else.
std::optional<ColorScheme> color_scheme_from_portal(GVariant* value);
// GNOME's enum nick ("default", "prefer-dark", "prefer-light"); none for anything else.
std::optional<ColorScheme> color_scheme_from_gnome(const char* nick);

class DesktopAppearance {
  public:
    // Starts following: the settings portal on `bus` when it answers, else GNOME's interface
    // settings when their schema has the key, else nothing (GTK keeps its own setting). The
    // portal is asked asynchronously; the preference changes when its answer arrives.
    static std::unique_ptr<DesktopAppearance> follow(GDBusConnection* bus);
    ~DesktopAppearance();
    DesktopAppearance(const DesktopAppearance&) = delete;
    DesktopAppearance& operator=(const DesktopAppearance&) = delete;

    enum class Source { waiting, portal, gnome, none };
    Source source() const { return source_; }

  private:
    DesktopAppearance() = default;
    void apply(ColorScheme scheme);
    void use_gnome_settings();
    static void on_read(GObject* bus, GAsyncResult* res, gpointer self);
    static void on_portal_changed(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GVariant* params, gpointer self);
    static void on_gnome_changed(GSettings* settings, const char* key, gpointer self);

    GDBusConnection* bus_ = nullptr;
    GCancellable* cancel_ = nullptr;
    guint portal_signal_ = 0;
    GSettings* gnome_ = nullptr;
    Source source_ = Source::waiting;
};

}  // namespace brisko
