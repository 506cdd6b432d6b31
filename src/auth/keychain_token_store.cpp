#include "auth/token_store.h"

namespace brisko {
namespace {
// Placeholder until the Secret Service store lands: reports no kept token.
class NoKeychain final : public TokenStore {
public:
    std::optional<std::string> read() override { return std::nullopt; }
    std::expected<void, std::string> write(const std::string&) override {
        return std::unexpected("the keychain is not available");
    }
    std::expected<void, std::string> remove() override { return {}; }
};
}  // namespace

std::shared_ptr<TokenStore> make_keychain_token_store() { return std::make_shared<NoKeychain>(); }

}  // namespace brisko
