// The refresh token in the Secret Service (GNOME Keyring, KWallet…) through libsecret. The calls
// block on D-Bus; callers on the runtime run them on the blocking pool.
#include "auth/token_store.h"

#include <libsecret/secret.h>

namespace brisko {
namespace {

// The two attribute values that identify the single sign-in item; read, write and remove all use
// the same pair.
constexpr const char* kService = "com.brisko.desktop";
constexpr const char* kAccount = "session";

// A function-local static builds one schema object on first use; the entry with a null name ends
// the attribute list.
const SecretSchema* session_schema() {
    // DONT_MATCH_NAME: the item is found by its two attributes alone, whoever wrote it.
    static const SecretSchema schema = {"com.brisko.desktop.Session",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Takes ownership of error and frees it, returning its message, or the fallback when there is no
// error or no message.
std::string take_error(GError* error, const char* fallback) {
    if (!error) return fallback;
    std::string text = error->message ? error->message : fallback;
    g_error_free(error);
    return text;
}

class KeychainTokenStore final : public TokenStore {
  public:
    std::optional<std::string> read() override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(session_schema(), nullptr, &error, "service",
                                                    kService, "account", kAccount, nullptr);
        // Lookup errors are discarded, so a locked or unavailable keyring reads the same as no
        // stored token.
        if (error) g_error_free(error);
        if (!secret) return std::nullopt;
        std::string token(secret);
        // The secret is copied into the string before it is freed with libsecret's own call for
        // it.
        secret_password_free(secret);
        return token;
    }

    std::expected<void, std::string> write(const std::string& refresh_token) override {
        GError* error = nullptr;
        // Storing with the same attributes replaces the earlier item.
        gboolean ok = secret_password_store_sync(
            session_schema(), SECRET_COLLECTION_DEFAULT, "Brisko sign-in", refresh_token.c_str(),
            nullptr, &error, "service", kService, "account", kAccount, nullptr);
        // Either a false result or a set error fails; a false result with no error gets the
        // fallback text.
        if (!ok || error)
            return std::unexpected(take_error(error, "the keychain refused the item"));
        return {};
    }

    std::expected<void, std::string> remove() override {
        GError* error = nullptr;
        // The call's return value is not checked; only a reported error fails the removal.
        secret_password_clear_sync(session_schema(), nullptr, &error, "service", kService,
                                   "account", kAccount, nullptr);
        if (error) return std::unexpected(take_error(error, "the keychain refused"));
        return {};
    }
};

}  // namespace

std::shared_ptr<TokenStore> make_keychain_token_store() {
    return std::make_shared<KeychainTokenStore>();
}

}  // namespace brisko
