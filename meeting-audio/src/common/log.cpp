/*
 * Holds one optional global log hook behind a mutex. log() copies the shared pointer under the
 * lock and calls the hook outside it, so a hook replaced mid-call stays alive and a hook that logs
 * does not deadlock.
 */
#include "meeting_audio/log.h"

#include <memory>
#include <mutex>

namespace meeting_audio {
namespace {
std::mutex hook_mutex;
std::shared_ptr<const LogHook> current_hook;
}  // namespace

void set_log_hook(LogHook hook) {
    // An empty hook clears the current one, and log() then does nothing.
    auto next = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(hook_mutex);
    current_hook = std::move(next);
}

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields) {
    std::shared_ptr<const LogHook> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = current_hook;
    }
    if (hook)
        (*hook)(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

}  // namespace meeting_audio
