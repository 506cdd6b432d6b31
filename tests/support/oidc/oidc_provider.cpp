/*
 * Runs the Node-based OpenID provider as a child process and talks to it over loopback HTTP. start
 * checks that Node and the package are present, starts the server script and reads its first
 * output line to learn the port; post sends one HTTP/1.0 request and parses the status line, and
 * browse and revoke are posts to test-only paths.
 */
#include "oidc_provider.h"

#include <filesystem>

#include "loopback_client.h"

namespace brisko::test {

namespace fs = std::filesystem;

std::variant<std::unique_ptr<OidcProvider>, std::string> OidcProvider::start() {
    const fs::path dir = BRISKO_OIDC_DIR;
    if (!have_program("node"))
        return std::string("Node.js is not installed (scripts/install-deps)");
    if (!fs::exists(dir / "node_modules" / "oidc-provider")) {
        return std::string(
            "the npm package oidc-provider is not installed (scripts/install-node-deps)");
    }
    auto child = ChildProcess::start({"node", (dir / "server.mjs").string()});
    if (!child) return std::string("node could not be started");
    auto line = child->read_line(std::chrono::seconds(30));
    if (!line || !line->starts_with("listening ")) {
        return std::string("the OpenID provider did not start");
    }
    // "listening " is 10 characters, so "listening 43120" gives port 43120.
    auto port = static_cast<unsigned short>(std::stoi(line->substr(10)));
    return std::unique_ptr<OidcProvider>(new OidcProvider(std::move(*child), port));
}

std::string OidcProvider::issuer() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/realms/brisko";
}

unsigned OidcProvider::post(const std::string& path, const std::string& body, std::string* answer,
                            const std::string& content_type) const {
    // HTTP/1.0: the answer comes whole, without chunks, and the connection closes after it.
    std::string request = "POST " + path +
                          " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string raw =
        loopback_exchange(port_, request, {.guard = std::chrono::seconds(30)}).value_or("");
    // Twelve bytes reach the end of the three-digit status in "HTTP/1.1 200"; an empty answer, as
    // when the exchange gives nothing, yields 0.
    if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return 0;
    if (answer) {
        auto at = raw.find("\r\n\r\n");
        *answer = at == std::string::npos ? std::string() : raw.substr(at + 4);
    }
    // The status starts at offset 9 because "HTTP/1.1 " is nine characters.
    return static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
}

std::string OidcProvider::browse(const std::string& authorization_url) const {
    std::string answer;
    // The status is not checked; the body is returned, empty when there was none.
    post("/__test/browse", authorization_url, &answer);
    return answer;
}

bool OidcProvider::revoke(const std::string& refresh_token) const {
    // Only a 204 counts as revoked.
    return post("/__test/revoke", refresh_token) == 204;
}

}  // namespace brisko::test
