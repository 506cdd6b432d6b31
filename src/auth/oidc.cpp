#include "auth/oidc.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "net/form.h"

namespace brisko {

std::string base64url_no_pad(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // The generator failing means the system cannot make secrets at all; nothing sensible
    // follows, and the sign-in's top turns this into its error text.
    if (!buf.empty() && RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        throw std::runtime_error("the system's random generator failed");
    }
    return base64url_no_pad(
        std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string code_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url_no_pad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string authorization_url(const ServiceConfig& config, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state) {
    net::FormFields query{
        {"client_id", config.client_id},
        {"response_type", "code"},
        {"redirect_uri", std::string(redirect_uri)},
        {"scope", "openid email profile"},
        {"code_challenge", std::string(challenge)},
        {"code_challenge_method", "S256"},
        {"state", std::string(state)},
    };
    return config.oidc_issuer + "/protocol/openid-connect/auth?" + net::form_encode(query);
}

namespace {

// The query of a URL or request target read as form-encoded pairs, leniently as browsers send
// them: a pair without '=' has an empty value, and characters a browser leaves unencoded are kept.
// `take` sees every pair in order.
template <typename Take>
bool each_query_pair(std::string_view text, Take take) {
    auto hash = text.find('#');
    if (hash != std::string_view::npos) text = text.substr(0, hash);
    auto q = text.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = text.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = net::form_decode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : net::form_decode(pair.substr(eq + 1));
        take(key, std::move(value));
    }
    return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_callback(std::string_view text) {
    std::optional<std::string> code, state;
    each_query_pair(text, [&](const std::string& key, std::string value) {
        if (key == "code") code = std::move(value);
        if (key == "state") state = std::move(value);
    });
    if (!code || !state) return std::nullopt;
    return std::pair{std::move(*code), std::move(*state)};
}

std::optional<std::string> callback_state(std::string_view text) {
    std::optional<std::string> state;
    each_query_pair(text, [&](const std::string& key, std::string value) {
        if (key == "state") state = std::move(value);
    });
    return state;
}

bool is_callback_target(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    return target == "/callback";
}

bool is_callback_deep_link(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return false;
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    return lower(parsed->scheme()) == "brisko" && !parsed->has_userinfo() && !parsed->has_port() &&
           lower(parsed->encoded_host()) == "auth" && parsed->encoded_path() == "/callback";
}

std::string request_target(std::string_view request_bytes) {
    auto text = lossy_utf8(request_bytes);
    std::string_view line(text);
    if (auto eol = line.find('\n'); eol != std::string_view::npos) line = line.substr(0, eol);
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    int word = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (++word == 2) return std::string(line.substr(start, i - start));
    }
    return {};
}

std::optional<TokenAnswer> parse_token_answer(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& obj = *parsed;
    TokenAnswer answer;
    auto access = string_member(obj, "access_token");
    if (!access) return std::nullopt;
    answer.access_token = std::move(*access);
    // null stands for absent; any other type spoils the answer.
    if (const auto* rt = json_member(obj, "refresh_token"); rt && !rt->is_null()) {
        if (!rt->is_string()) return std::nullopt;
        answer.refresh_token = rt->get<std::string>();
    }
    if (const auto* exp = json_member(obj, "expires_in"); exp && !exp->is_null()) {
        answer.expires_in = json_i64(*exp);
        if (!answer.expires_in) return std::nullopt;
    }
    return answer;
}

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kRefusalChars = 200;
constexpr std::size_t kErrorCodeChars = 64;
// A run this long that looks random is taken for a secret, whoever's it is.
constexpr std::size_t kSecretRunChars = 16;
// A piece of a sent secret this long, cut short by the provider or by us, still gives it away.
constexpr std::size_t kSecretPieceChars = 8;
constexpr std::size_t kScrubbedChars = 1024;

std::string base64_padded(std::string_view bytes) {
    std::string out = base64url_no_pad(bytes);
    for (auto& c : out) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::string percent_encoded(std::string_view bytes, bool lower) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    const char* digits = lower ? kLower : kUpper;
    std::string out;
    for (unsigned char c : bytes) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The JSON string spelling a provider writes: "/" may be escaped, and quotes and backslashes are.
std::string json_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '/' || c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Every spelling in which a provider may echo a secret it was sent.
std::vector<std::string> secret_shapes(const std::vector<std::string>& secrets) {
    std::vector<std::string> out;
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        for (std::string shape :
             {s, net::form_encode_component(s), percent_encoded(s, false), percent_encoded(s, true),
              json_escaped(s), base64_padded(s), base64url_no_pad(s)}) {
            out.push_back(std::move(shape));
        }
    }
    return out;
}

// The characters of tokens in any of their spellings (Base64, percent and JSON escapes).
bool run_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
           c == '/' || c == '%' || c == '\\' || c == '=';
}

// Random-looking: long, and with a digit, a capital inside it, or a symbol of an encoding.
// Words and OAuth error codes ("invalid_grant", "Session_not_active") are not.
bool secret_looking(std::string_view run) {
    if (run.size() < kSecretRunChars) return false;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const auto u = static_cast<unsigned char>(run[i]);
        if (std::isdigit(u) || (i > 0 && std::isupper(u))) return true;
        if (run[i] == '+' || run[i] == '/' || run[i] == '%' || run[i] == '\\') return true;
    }
    return false;
}

// Lower-case letters and joiners alone: a piece of a word ("verifier"), which a secret may
// happen to hold too and which gives nothing away.
bool word_like(std::string_view piece) {
    for (char c : piece) {
        if (!std::islower(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
            c != '~') {
            return false;
        }
    }
    return true;
}

// Shares kSecretPieceChars characters in a row with a secret in one of its spellings.
bool piece_of_a_secret(std::string_view run, const std::vector<std::string>& shapes) {
    for (std::size_t i = 0; i + kSecretPieceChars <= run.size(); ++i) {
        const std::string_view window = run.substr(i, kSecretPieceChars);
        if (word_like(window)) continue;
        for (const auto& shape : shapes) {
            if (shape.find(window) != std::string::npos) return true;
        }
    }
    return false;
}

// Takes every sent secret out in any of its spellings, then every run that looks like a secret or
// is a piece of one; control characters become spaces so the text stays on one line. Only the
// start is looked at: far more than the 200 characters that are kept of it.
std::string without_secrets(std::string_view raw, const std::vector<std::string>& shapes) {
    // `raw` is valid UTF-8: the callers decode what they pass.
    raw = utf8_prefix(raw, kScrubbedChars);
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t longest = 0;
        for (const auto& s : shapes) {
            if (s.size() > longest && raw.substr(i).starts_with(s)) longest = s.size();
        }
        if (longest > 0) {
            text += kRedacted;
            i += longest;
            continue;
        }
        const auto u = static_cast<unsigned char>(raw[i]);
        text += (u < 0x20 || u == 0x7f) ? ' ' : raw[i];
        ++i;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!run_char(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && run_char(text[end])) ++end;
        const std::string_view run = std::string_view(text).substr(i, end - i);
        if (secret_looking(run) || piece_of_a_secret(run, shapes)) {
            out += kRedacted;
        } else {
            out += run;
        }
        i = end;
    }
    return out;
}

// An OAuth error code has a narrow alphabet (RFC 6749 section 5.2); anything else is dropped.
std::string error_code(std::string_view code) {
    std::string out;
    for (char c : code) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '_' || c == '-' || c == '.') out += c;
        if (out.size() == kErrorCodeChars) break;
    }
    return out;
}

}  // namespace

std::string refusal_detail(std::string_view body, const std::vector<std::string>& secrets) {
    const auto shapes = secret_shapes(secrets);
    std::string detail;
    auto parsed = parse_json_strict(body);
    const auto code =
        parsed && parsed->is_object() ? string_member(*parsed, "error") : std::nullopt;
    if (code) {
        detail = without_secrets(error_code(*code), shapes);
        if (auto description = string_member(*parsed, "error_description")) {
            detail += ": " + without_secrets(lossy_utf8(*description), shapes);
        }
    } else {
        detail = without_secrets(lossy_utf8(body), shapes);
    }
    return std::string(utf8_prefix(detail, kRefusalChars));
}

}  // namespace brisko
