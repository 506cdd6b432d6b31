// fill("{} ({} items)", path, n): puts each argument, as text, in place of the next "{}".
// The tool texts are fixed patterns with plain placeholders, so this is all they need.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace brisko {
namespace detail {

template <typename T>
void append_arg(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        out += value;
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else {
        out += std::string_view(value);
    }
}

}  // namespace detail

template <typename... Args>
std::string fill(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 32 * sizeof...(Args));
    std::size_t pos = 0;
    const auto next = [&](const auto& value) {
        const std::size_t at = pattern.find("{}", pos);
        if (at == std::string_view::npos) return;
        out.append(pattern.substr(pos, at - pos));
        detail::append_arg(out, value);
        pos = at + 2;
    };
    (next(args), ...);
    out.append(pattern.substr(pos));
    return out;
}

}  // namespace brisko
