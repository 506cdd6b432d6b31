// Which refused page commands reach the log. A page may send any number of calls with names of
// any length, so the log keeps one line per name a minute, names cut short, and counts the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brisko {

class RefusedCallLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kEvery{1};
    // Longest command name logged, in characters; the logger escapes what it writes.
    static constexpr std::size_t kNameChars = 40;
    // Names remembered at once; refusals of further names share one line a minute.
    static constexpr std::size_t kNames = 64;

    struct Line {
        std::string command;      // the name, cut to kNameChars
        std::uint64_t held_back;  // refusals of that name not logged since its last line
    };

    // A refusal of `command` at `now`: the line to log, or nullopt when it is only counted.
    std::optional<Line> note(std::string_view command, Clock::time_point now);

  private:
    struct Seen {
        Clock::time_point logged;
        std::uint64_t held_back = 0;
    };
    std::map<std::string, Seen, std::less<>> names_;
};

}  // namespace brisko
