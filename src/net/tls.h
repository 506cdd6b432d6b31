// TLS settings shared by the HTTP and WebSocket clients. Every TLS connection verifies the peer
// (chain, host name) and sends SNI; tests add their own CA here, nothing else relaxes the checks.
#pragma once

#include <string>

namespace brisko::net {

struct TlsOptions {
    // Trust the system's CA store (set_default_verify_paths).
    bool system_store = true;
    // Extra trusted CA certificates in PEM form, added to the store (tests inject their own CA).
    std::string extra_ca_pem{};
};

}  // namespace brisko::net
