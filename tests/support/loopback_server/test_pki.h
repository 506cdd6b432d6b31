// A throw-away certificate authority and server certificate made at run time for TLS tests.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace brisko::fake {

struct TestPki {
    std::string ca_pem;    // the CA certificate a test client trusts
    std::string cert_pem;  // the server certificate, signed by the CA
    std::string key_pem;   // the server's private key
};

// Makes a fresh CA and a server certificate valid for the given names; each is an IP address
// ("127.0.0.1") or a DNS name ("localhost").
std::expected<TestPki, std::string> make_test_pki(const std::vector<std::string>& names);

}  // namespace brisko::fake
