/*
 * Feeds raw fuzzer bytes to the sign-in address check and the loopback request parser. It aborts
 * when a parsed target is empty or holds whitespace, and for callback targets that parse as a full
 * URI it also reads the code, state and error parameters.
 */
#include "fuzz_callback.h"

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chatgpt/chatgpt.h"

namespace brisko::test {

void fuzz_callback_request(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)safe_sign_in_url(bytes);
    const auto target = loopback_request_target(bytes);
    if (!target) return;
    // The target comes out as valid UTF-8 whatever came in.
    if (target->empty() || target->find_first_of(" \t\r\n") != std::string::npos) std::abort();
    const std::string url = "http://localhost" + *target;
    if (!target->starts_with(kChatgptCallbackPath) || !boost::urls::parse_uri(url)) return;
    for (const char* name : {"code", "state", "error"}) (void)query_param(url, name);
}

}  // namespace brisko::test
