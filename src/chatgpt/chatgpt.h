// Connecting the person's ChatGPT plan: the service brokers the sign-in, the laptop opens it in the
// browser, catches the browser on the fixed loopback port and hands the code to the service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brisko {

struct Core;

// ChatGPT sends the browser back here; the port is fixed by the ChatGPT sign-in.
inline constexpr unsigned short kChatgptPort = 1455;
inline constexpr std::string_view kChatgptCallbackPath = "/auth/callback";

// Fixed times, before scaling.
inline constexpr std::chrono::seconds kChatgptStartLimit{20};
inline constexpr std::chrono::seconds kChatgptCallbackLimit{600};
inline constexpr std::chrono::seconds kChatgptCodeLimit{60};

// The whole flow behind the `desktop_chatgpt_sign_in` command. Never fails: the reply is
// {"email": text or null, "ok": true} or {"error": text, "ok": false}.
boost::asio::awaitable<nlohmann::json> chatgpt_sign_in(std::shared_ptr<Core> core);

// Sends `message` over the ready device session and waits up to `limit` for the service's next
// ChatGPT answer. A newer call replaces this one's wait.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> bridge_request(
    Core& core, nlohmann::json message, std::chrono::nanoseconds limit);

// Hands the service's ChatGPT answer to the waiting bridge_request; dropped when none waits.
void deliver_chatgpt_answer(Core& core, nlohmann::json answer);

// The value of the first query pair named `name` ("+" is a space, percent-decoded), of a URL given
// as text; none when the URL has no such pair, no query, or does not parse.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

// The sign-in address from the service is opened only when it is https, or http on a loopback host.
bool safe_sign_in_url(std::string_view url);

// The request target of a loopback request: the second word of its first line.
std::optional<std::string> loopback_request_target(std::string_view bytes);

}  // namespace brisko
