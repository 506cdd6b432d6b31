#include "context/refused_calls.h"

#include "base/utf8.h"

namespace brisko {

namespace {
// Stands for every name beyond the ones remembered.
constexpr std::string_view kOtherNames = "(other commands)";
}  // namespace

std::optional<RefusedCallLog::Line> RefusedCallLog::note(std::string_view command,
                                                         Clock::time_point now) {
    // Four bytes a character at most: the cut never needs more of the name than this.
    const std::string text = lossy_utf8(command.substr(0, kNameChars * 4));
    std::string name(utf8_prefix(text, kNameChars));
    if (name.size() < text.size() || command.size() > kNameChars * 4) name += "…";

    // Names whose minute is over and that held nothing back are forgotten first.
    if (names_.size() >= kNames && !names_.contains(name)) {
        std::erase_if(names_, [&](const auto& entry) {
            return entry.second.held_back == 0 && now - entry.second.logged >= kEvery;
        });
    }
    if (names_.size() >= kNames && !names_.contains(name)) name = kOtherNames;

    auto [it, fresh] = names_.try_emplace(name, Seen{now, 0});
    if (fresh) return Line{name, 0};
    Seen& seen = it->second;
    if (now - seen.logged < kEvery) {
        ++seen.held_back;
        return std::nullopt;
    }
    Line line{name, seen.held_back};
    seen = Seen{now, 0};
    return line;
}

}  // namespace brisko
