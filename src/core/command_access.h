// What the permission set needs to know of a page command: its name and which pages may call it.
// The command table gives one of these for each of its rows, and the permission set is built from
// them, so the two cannot list different commands.
#pragma once

#include <string_view>

namespace brisko {

enum class CommandCallers {
    // The windows of the local pages, on the local origin.
    local_pages,
    // The remote Agent Home page in main, on the web app's origin.
    agent_home,
    both,
};

struct CommandAccess {
    std::string_view name;
    CommandCallers callers = CommandCallers::local_pages;
};

}  // namespace brisko
