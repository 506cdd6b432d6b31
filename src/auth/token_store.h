// Where the refresh token outlives the process: the Secret Service keychain, or session.json.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brisko {

class TokenStore {
  public:
    virtual ~TokenStore() = default;
    // The kept refresh token; any failure counts as none.
    virtual std::optional<std::string> read() = 0;
    virtual std::expected<void, std::string> write(const std::string& refresh_token) = 0;
    virtual std::expected<void, std::string> remove() = 0;
};

// session.json: the token as plain text, mode 0600.
std::shared_ptr<TokenStore> make_file_token_store(std::filesystem::path file);
// The Secret Service item with service "com.brisko.desktop" and account "session".
std::shared_ptr<TokenStore> make_keychain_token_store();

}  // namespace brisko
