// A command call as a page sends it over the page bridge: {"cmd": name, "args": object}.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brisko {

inline constexpr std::size_t kMaxPageCallBytes = 1024 * 1024;
// Deeper arguments than any command reads; a bound keeps the recursive writers safe.
inline constexpr std::size_t kMaxPageCallDepth = 64;

struct PageCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// Reads one call message. Every fault gives one error text for the page.
std::expected<PageCall, std::string> parse_page_call(std::string_view message);

}  // namespace brisko
