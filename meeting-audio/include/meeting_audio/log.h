// The audio engine's own log hook: the embedding program decides where records go.
// Silent until a hook is set. Targets look like "brisko_meeting_audio::source::device".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace meeting_audio {

enum class LogLevel { Debug, Info, Warn };

using LogField = std::pair<std::string_view, std::string>;
using LogHook = std::function<void(LogLevel, std::string_view target, std::string_view message,
                                   std::span<const LogField> fields)>;

// Replaces the hook (an empty function silences the engine again). Safe from any thread.
void set_log_hook(LogHook hook);

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});

}  // namespace meeting_audio
