// A control channel into the running shell for the tests that start the real program: list its
// windows, run a script in a window's page, click an element as the pointer would, and picture a
// window. Compiled into test builds only (BRISKO_TEST_CONTROL); a release build has none of it.
//
// One JSON object per line in, one JSON object per line back, in order:
//   {"op":"windows"} {"ok":true,"windows":[{"label","url","visible","focused"}]}
//   {"op":"eval","label":L,"script":BODY}   {"ok":true,"value":V}  (BODY: an async function body
//                                           run in the page's own world; `return` gives V)
//   {"op":"click","label":L,"selector":S}   {"ok":true,"x":X,"y":Y}  (a button-1 press and release
//                                           at the element's centre, through GTK)
//   {"op":"snapshot","label":L,"path":P}    {"ok":true,"width":W,"height":H}  (a PNG, 0600)
//   {"op":"tray","item":ID}                 {"ok":true}  (as if the tray menu's item was chosen)
// Any failure answers {"ok":false,"error":TEXT}. Main thread only.
#pragma once

#include <expected>
#include <string>

namespace brisko {

class GtkShell;

// The variable that names the socket; without it the channel stays closed.
inline constexpr const char* kTestControlSocketEnv = "BRISKO_TEST_CONTROL_SOCKET";

// Listens on a new socket at `path` (mode 0600) for the rest of the run. Its folder must be this
// user's and closed to everyone else, so no other account can reach the program through it.
std::expected<void, std::string> start_test_control(GtkShell& shell, const std::string& path);

}  // namespace brisko
