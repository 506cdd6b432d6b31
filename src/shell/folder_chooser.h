// The folder chooser's typed paths. Where no portal serves, the chooser is GTK's own dialog, whose
// location line (Ctrl+L) answers Enter badly for a folder: it takes the completion it offers after
// the typed text (so ".../Projects/" becomes ".../Projects/al" when two subfolders start with
// "al"), and a path with a trailing slash opens the folder and answers with whatever is selected
// in it. A typed path that names a folder is what the person chose: it is handed to the dialog
// plainly (no completion, no trailing slash) just before the dialog reads it.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace brisko {

// The folder that `typed` names: "~" and "~/…" inside `home`, a relative path inside `current`
// (the folder the chooser shows), trailing slashes dropped ("/" stays). None when the text is
// empty or names no folder (nothing, a file), so the dialog's own handling goes on.
std::optional<std::string> typed_folder_path(std::string_view typed, const std::string& current,
                                             const std::optional<std::string>& home);

// Finds the chooser dialog with this title that `gtk_native_dialog_show` just opened, when it is
// GTK's own, and makes Enter in its location line and its accept button take a typed folder path
// as typed.
void follow_typed_folder_paths(const std::string& title);

}  // namespace brisko
