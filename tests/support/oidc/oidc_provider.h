// The real OpenID provider (oidc-provider on Node) for the sign-in tests, run as a child process
// on 127.0.0.1 with a port the system chooses. Ends with the object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "child_process.h"

namespace brisko::test {

class OidcProvider {
  public:
    // The running provider, or the reason it cannot run here (no Node, package not installed).
    static std::variant<std::unique_ptr<OidcProvider>, std::string> start();

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>/realms/brisko"
    std::string issuer() const;

    // Plays the person's browser for an authorization URL: signs in, consents and follows the
    // redirects up to the app's callback, which it fetches. The provider's JSON report.
    std::string browse(const std::string& authorization_url) const;
    // Ends the grant behind a refresh token, as an administrator would. False when unknown.
    bool revoke(const std::string& refresh_token) const;

    // POSTs a body to a path of the provider; the status, or 0 when it could not be reached.
    unsigned post(const std::string& path, const std::string& body, std::string* answer = nullptr,
                  const std::string& content_type = "text/plain") const;

  private:
    explicit OidcProvider(ChildProcess child, unsigned short port)
        : child_(std::move(child)), port_(port) {}
    ChildProcess child_;
    unsigned short port_;
};

}  // namespace brisko::test
