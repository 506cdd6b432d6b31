#include "fuzz_incoming.h"

#include <string_view>

#include "bridge/protocol.h"

namespace brisko::test {

void fuzz_incoming_message(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = parse_incoming(text);
    // Everything the session reads from a message must cope with any shape of it.
    (void)identity_from_ready(message.body);
}

}  // namespace brisko::test
