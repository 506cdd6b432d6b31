// One call of a page command as the dispatcher receives it: the page bridge has already read the
// message and passed the permission check for the calling window and origin.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace brisko {

// A reply: the JSON text of the value (written by its own writer, so its key order stays), or
// the error text the page's call fails with.
using CommandReply = std::expected<std::string, std::string>;

struct Invocation {
    std::string command;
    // Always a JSON object; keys a command doesn't read are ignored.
    nlohmann::json args = nlohmann::json::object();
    // The label of the calling window ("settings", "prompt-<id>", "main", …).
    std::string window_label;
    // Answers the page. Called exactly once, from any thread; the bridge carries the answer to
    // the main thread.
    std::function<void(CommandReply)> respond;
};

// The program's command handler. Returns false, without answering, for a name it doesn't know;
// the bridge then answers with its not-found error.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace brisko
