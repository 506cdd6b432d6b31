#include "oidc_entry.h"

#include <cstdlib>
#include <string>

#include "auth/oidc.h"
#include "base/utf8.h"

namespace brisko::test {
namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

void fuzz_oidc_input(std::string_view bytes) {
    const std::string text = lossy_utf8(bytes);
    require(valid_utf8(text) && lossy_utf8(text) == text);

    const std::string_view prefix = utf8_prefix(text, 200);
    require(text.starts_with(prefix) && valid_utf8(prefix));

    const std::string target = request_target(bytes.substr(0, 8192));
    require(target.find_first_of(" \t\r\n") == std::string::npos && valid_utf8(target));
    // A request target reads the same as the loopback URL it stands for.
    if (target.starts_with("/")) {
        require(parse_callback(target) == parse_callback("http://127.0.0.1" + target));
    }
    (void)parse_callback(bytes);

    if (parse_token_answer(bytes)) require(bytes.find("access_token") != std::string_view::npos);

    // A refusal never shows the refresh token that was sent, however it is echoed.
    const std::string sent = "RT/fuzz+Secret=Token-1";
    const std::string detail = refusal_detail(bytes, {sent});
    require(valid_utf8(detail) && detail.find(sent) == std::string::npos);
    require(detail.find('\n') == std::string::npos && detail.find('\r') == std::string::npos);
    (void)is_callback_target(target);
    (void)is_callback_deep_link(text);
    (void)callback_state(text);
}

}  // namespace brisko::test
