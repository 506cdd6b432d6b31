/*
 * Holds everything the fake service answers from and records, guarded by mutex_: test routes, the
 * request log, the profile and meeting settings, registered devices, sign-in codes and refresh
 * tokens, device counters and received device messages. Requests enter through answer, which logs
 * them, offers them to test routes newest first and falls back to default_reply for the issuer,
 * the app page and the /v1 routes. Log entries, device events and meeting changes bump generation_
 * and wake changed_, which lets wait_for recheck a test's condition after each change. Device
 * sessions call device_upgrade, device_opened, device_message and device_closed, and
 * device_message returns the frames to send instead of sending them.
 */
#include "state.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>

namespace brisko::fake {

using nlohmann::json;

namespace {

// Compact output. Invalid UTF-8 is replaced instead of throwing, and every JSON body and ready
// frame goes through here.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Case-insensitive and exact-length, so "authorization" matches "Authorization" but
// "Authorization2" does not.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns -1 for anything that is not a hex digit, and callers check for that before using the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a space and "%XY" with two hex digits becomes one byte; anything else is kept as it
// is. For example, "a%2Fb+c" becomes "a/b c".
std::string decode_component(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The log's own shape of the moment: the local time of day to the millisecond.
std::string log_time() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds are the remainder of the epoch time; hours, minutes and seconds come from
    // localtime_r in local time.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms.count()));
    return text;
}

// Exact bytes below 10000, then rounded kilobytes, then megabytes to one decimal. 10000 gives
// (10000 + 512) / 1024 = 10 KB, and 10240000 gives 9.8 MB.
std::string log_size(std::size_t bytes) {
    char text[32];
    if (bytes < 10000) {
        std::snprintf(text, sizeof text, "%zu B", bytes);
    } else if (bytes < 10000 * 1024) {
        std::snprintf(text, sizeof text, "%zu KB", (bytes + 512) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return text;
}

// The target as the log shows it: the values of query parameters that carry credentials (an
// authorisation code, a token, a key) are left out.
std::string log_target(const Request& request) {
    if (request.query.empty()) return request.path;
    std::string out = request.path + "?";
    std::size_t start = 0;
    // Each &-separated pair is checked by its decoded, lowercased name, so "Access%5FToken=x" is
    // hidden as well. "code=abc&state=x" becomes "code=(hidden)&state=x", and a pair without '='
    // is shown as it is.
    while (start <= request.query.size()) {
        const auto end = std::min(request.query.find('&', start), request.query.size());
        const std::string_view pair = std::string_view(request.query).substr(start, end - start);
        const auto eq = pair.find('=');
        std::string name = decode_component(pair.substr(0, eq));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool secret = name == "code" || name.find("token") != std::string::npos ||
                            name.find("key") != std::string::npos ||
                            name.find("secret") != std::string::npos ||
                            name.find("password") != std::string::npos;
        if (start > 0) out += '&';
        if (secret && eq != std::string_view::npos) {
            out += std::string(pair.substr(0, eq)) + "=(hidden)";
        } else {
            out += pair;
        }
        start = end + 1;
    }
    return out;
}

// Empty segments are dropped, so "/v1//orgs/" gives ["v1", "orgs"]. Callers index from 0, so
// parts[0] is "v1".
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto part =
            path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (!part.empty()) {
            parts.emplace_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

std::string base64url(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock writes padded standard base64 plus a terminating NUL, so the buffer has 4
    // characters per 3 input bytes and one more. A 32-byte digest encodes to 44 characters with
    // one '='; after stripping, 43 remain.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    std::ranges::replace(out, '+', '-');
    std::ranges::replace(out, '/', '_');
    return out;
}

// The PKCE S256 transform: SHA-256 of the verifier, base64url without padding. token_reply
// compares the result with the stored code_challenge.
std::string s256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return base64url(digest, len);
}

Reply oauth_error(unsigned status, const std::string& error, const std::string& description) {
    return Reply::json(status, {{"error", error}, {"error_description", description}});
}

// The meeting settings that a new State starts with. The PUT route merges person fields into
// these.
json default_settings() {
    return {{"person", {{"auto_offer", true}, {"language", nullptr}}},
            {"org", {{"provider", "openrouter"}}},
            {"consent",
             {{"country", ""},
              {"country_name", ""},
              {"rule", "recommended"},
              {"reminder", "Let everyone know you're taking notes."},
              {"notice",
               "Heads up: I'm using Brisko to take notes on this call. The audio isn't "
               "recorded or kept."},
              {"why", ""}}}};
}

// Served for GET /app and any path under /app/.
constexpr const char* kAppPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Agent Home (development)</title>"
    "</head>\n<body><h1>Agent Home (development)</h1>\n<p>This page stands in for the web "
    "application while the app runs against the local development service.</p></body></html>\n";

}  // namespace

namespace detail {

// Splits on '&' and skips empty pairs. A name without '=' gets an empty value, and a repeated name
// keeps its last value. For example, "a=1&&b&a=2" gives {a: "2", b: ""}.
std::map<std::string, std::string> decode_form(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            out[decode_component(pair.substr(0, eq))] =
                eq == std::string_view::npos ? "" : decode_component(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    return out;
}

// Keeps letters, digits and "-._~"; every other byte becomes '%' and two uppercase hex digits. A
// space becomes "%20" and '/' becomes "%2F".
std::string encode_component(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

State::State(std::function<void(const std::string&)> echo)
    : echo_(std::move(echo)), random_(std::random_device{}()) {
    // Starts with a default profile, default settings and one default device script, so scripts_
    // is never empty.
    me_ = {{"person",
            {{"id", FakeService::kPersonId},
             {"name", "Dev Person"},
             {"email", "dev.person@brisko.test"}}},
           {"organisation",
            {{"id", FakeService::kOrgId}, {"name", "Dev Organisation"}, {"laptop_enabled", true}}}};
    settings_ = default_settings();
    scripts_.push_back(DeviceScript{});
}

// generation_ changes under the lock; waiters are woken after the lock is released.
void State::notify() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    changed_.notify_all();
}

// The generation is read before cond runs. So a change made between cond and the wait leaves
// generation_ different, and the wait returns at once. cond runs without mutex_ held, so it may
// call State's own locking getters. At the deadline, cond is checked one last time.
bool State::wait_for(const std::function<bool()>& cond, milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::uint64_t seen;
        {
            std::lock_guard lock(mutex_);
            seen = generation_;
        }
        if (cond()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
            lock.unlock();
            return cond();
        }
    }
}

// Every echoed line starts with the local time of day to the millisecond.
void State::echo(const std::string& what) {
    if (echo_) {
        echo_(log_time() + " " + what);
    }
}

// One line per exchange: method, target with credential values hidden, request size and outcome.
void State::echo_exchange(const Request& request, const std::string& outcome) {
    if (echo_) {
        echo(request.method + " " + log_target(request) + " (" + log_size(request.body.size()) +
             " in) -> " + outcome);
    }
}

// Routes are appended, and reply_to walks them from the back, so a later route is tried before an
// earlier one for the same request.
void State::add_route(std::string method, std::string path, bool prefix, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_.push_back({std::move(method), std::move(path), prefix, std::move(handler)});
}

void State::clear_routes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

void State::log_request(const Request& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        ++generation_;
    }
    changed_.notify_all();
}

// The request is logged before any handler runs, so waiters see it even when the reply stalls or
// drops.
Reply State::answer(const Request& request) {
    log_request(request);
    Reply reply = reply_to(request);
    if (echo_) {
        std::string outcome;
        if (reply.stall) {
            outcome = "held open, unanswered";
        } else if (reply.drop) {
            outcome = "connection dropped, unanswered";
        } else {
            outcome = std::to_string(reply.status) + " (" + log_size(reply.body.size()) + " out)";
        }
        echo_exchange(request, outcome);
    }
    return reply;
}

Reply State::reply_to(const Request& request) {
    // Newest first; a handler that passes hands the request on to the next one.
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            const bool method_ok = it->method == "*" || it->method == request.method;
            const bool path_ok =
                it->prefix ? request.path.starts_with(it->path) : request.path == it->path;
            if (method_ok && path_ok) {
                handlers.push_back(it->handler);
            }
        }
    }
    try {
        for (const auto& handler : handlers) {
            // The first reply without pass wins. If every matching handler passes, the built-in
            // routes answer.
            if (Reply reply = handler(request); !reply.pass) {
                return reply;
            }
        }
        return default_reply(request);
    } catch (const std::exception& e) {
        // A throwing handler becomes a 500 whose title carries the exception's message.
        return Reply::json(500, {{"title", std::string("handler failed: ") + e.what()}});
    }
}

std::vector<Request> State::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// random_ is shared by every caller, so it is used only under mutex_. Each byte gives two
// lowercase hex digits.
std::string State::random_hex(std::size_t bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(random_() & 0xff);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// 32 hex digits. Digit 12 is forced to '4', and digit 16 becomes one of "89ab" through its low two
// bits: 'f' gives 15 & 3 = 3, so 'b'. The digits are then split 8-4-4-4-12.
std::string State::new_uuid() {
    std::string h = random_hex(16);
    h[12] = '4';
    h[16] = "89ab"[hex_value(h[16]) & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// Order: issuer paths, the app page, 404 for anything outside /v1/, then the bearer check, then
// the /v1 routes.
Reply State::default_reply(const Request& request) {
    const auto& path = request.path;
    if (path.starts_with(FakeService::kIssuerPath)) {
        return issuer_reply(request);
    }
    if (request.method == "GET" && (path == "/app" || path.starts_with("/app/"))) {
        return Reply::text(200, kAppPage, "text/html; charset=utf-8");
    }
    if (!path.starts_with("/v1/")) {
        return Reply::json(404, {{"title", "Not Found"}});
    }
    const auto auth = request.header("Authorization");
    // Any non-empty token after "Bearer " passes; the token itself is not compared with issued
    // ones.
    if (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7) {
        return Reply::json(401, {{"title", "Unauthorized"}});
    }
    if (path == "/v1/me" && request.method == "GET") {
        return Reply::json(200, me());
    }
    const auto parts = split_path(path);
    // v1 orgs {org} ...
    if (parts.size() >= 4 && parts[1] == "orgs") {
        // The posted device is stored with a new id and echoed back. ready_message and the
        // known-devices check read these records.
        if (parts.size() == 4 && parts[3] == "devices" && request.method == "POST") {
            json device = request.json();
            if (!device.is_object()) {
                return Reply::json(400, {{"detail", "the device record is not a JSON object"}});
            }
            device["id"] = new_uuid();
            {
                std::lock_guard lock(mutex_);
                devices_.push_back(device);
            }
            return Reply::json(201, device);
        }
        if (parts.size() == 5 && parts[3] == "settings" && parts[4] == "meetings") {
            if (request.method == "GET") {
                return Reply::json(200, meeting_settings());
            }
            if (request.method == "PUT") {
                const json body = request.json();
                // Only the keys of person are merged into the stored settings; other top-level
                // keys in the body are ignored. The full settings are returned.
                if (!body.is_object() || !body.contains("person") || !body["person"].is_object()) {
                    return Reply::json(422, {{"detail", "person must be an object"}});
                }
                std::lock_guard lock(mutex_);
                for (const auto& [k, v] : body["person"].items()) {
                    settings_["person"][k] = v;
                }
                return Reply::json(200, settings_);
            }
        }
        // parts.size() >= 4 holds here, so meetings_reply can read parts[2] as the org.
        if (parts[3] == "meetings") {
            return meetings_reply(request, parts);
        }
    }
    return Reply::json(404, {{"title", "Not Found"}});
}

Reply State::issuer_reply(const Request& request) {
    const std::string base = FakeService::kIssuerPath;
    if (request.path == FakeService::kAuthPath && request.method == "GET") {
        // q is a local map, and operator[] on a missing name inserts an empty value, so a missing
        // parameter reads as "".
        auto q = request.params();
        if (q["redirect_uri"].empty()) {
            return Reply::text(400, "redirect_uri is missing");
        }
        std::string location = q["redirect_uri"];
        // Adds '?' or '&' depending on whether the redirect URI already has a query.
        location += location.find('?') == std::string::npos ? '?' : '&';
        // A bad request is reported to the redirect URI as error=invalid_request instead of as a
        // page here.
        if (q["response_type"] != "code" || q["code_challenge"].empty() ||
            q["code_challenge_method"] != "S256") {
            location += "error=invalid_request";
        } else {
            const std::string code = "dev-code-" + random_hex(16);
            {
                std::lock_guard lock(mutex_);
                // The code keeps its challenge and redirect URI for the token exchange that must
                // present both.
                codes_[code] = {q["code_challenge"], q["redirect_uri"]};
            }
            location += "code=" + encode_component(code);
        }
        if (q.contains("state")) {
            location += "&state=" + encode_component(q["state"]);
        }
        return Reply{.status = 302, .headers = {{"Location", location}}};
    }
    if (request.path == FakeService::kTokenPath && request.method == "POST") {
        return token_reply(request);
    }
    if (request.path == FakeService::kLogoutPath && request.method == "POST") {
        const auto form = request.form();
        // A known refresh token is revoked; the answer is 204 either way.
        if (auto it = form.find("refresh_token"); it != form.end()) {
            revoke_refresh_token(it->second);
        }
        return Reply{.status = 204};
    }
    if (request.path == base + "/.well-known/openid-configuration" && request.method == "GET") {
        // The issuer's host comes from the request's Host header, so the advertised endpoints
        // point back at this server.
        const auto host = request.header("Host").value_or("127.0.0.1");
        const std::string issuer = "http://" + host + base;
        return Reply::json(200,
                           {{"issuer", issuer},
                            {"authorization_endpoint", issuer + "/protocol/openid-connect/auth"},
                            {"token_endpoint", issuer + "/protocol/openid-connect/token"},
                            {"end_session_endpoint", issuer + "/protocol/openid-connect/logout"},
                            {"code_challenge_methods_supported", {"S256"}}});
    }
    return Reply::json(404, {{"error", "not_found"}});
}

IssuedTokens State::issue_tokens(bool with_refresh) {
    IssuedTokens t;
    // random_hex takes mutex_ itself, so it runs before the lock below.
    t.access_token = "dev-at-" + random_hex(24);
    std::lock_guard lock(mutex_);
    t.expires_in = token_lifetime_;
    if (with_refresh) {
        // Three numbers, each below 1000000007, joined as decimals. The token is registered so a
        // later refresh_token grant accepts it, and each issue is recorded in issued_.
        t.refresh_token = "dev-rt-" + [&] {
            std::string s;
            for (int i = 0; i < 3; ++i) s += std::to_string(random_() % 1000000007);
            return s;
        }();
        refresh_tokens_.insert(t.refresh_token);
    }
    issued_.push_back(t);
    return t;
}

Reply State::token_reply(const Request& request) {
    auto form = request.form();
    const auto& grant = form["grant_type"];
    bool rotate = true;
    if (grant == "authorization_code") {
        PendingCode pending;
        {
            std::lock_guard lock(mutex_);
            // The code is erased before the redirect and PKCE checks, so a failed exchange uses it
            // up too.
            auto it = codes_.find(form["code"]);
            if (it == codes_.end()) {
                return oauth_error(400, "invalid_grant", "Code not valid");
            }
            pending = it->second;
            codes_.erase(it);  // a code is good for one exchange
        }
        if (pending.redirect_uri != form["redirect_uri"]) {
            return oauth_error(400, "invalid_grant", "Incorrect redirect_uri");
        }
        if (s256(form["code_verifier"]) != pending.challenge) {
            return oauth_error(400, "invalid_grant", "PKCE verification failed");
        }
    } else if (grant == "refresh_token") {
        // The presented token must be known. rotate_ decides whether a new refresh token is issued
        // and returned; the presented token is not erased here.
        if (!refresh_token_known(form["refresh_token"])) {
            return oauth_error(400, "invalid_grant", "Token is not active");
        }
        std::lock_guard lock(mutex_);
        rotate = rotate_;
    } else {
        return oauth_error(400, "unsupported_grant_type", "Unsupported grant_type");
    }
    // An authorization code grant always gets a refresh token, because rotate stays true on that
    // path.
    const auto t = issue_tokens(rotate);
    json body = {{"access_token", t.access_token},
                 {"expires_in", t.expires_in},
                 {"refresh_expires_in", 1800},
                 {"token_type", "Bearer"},
                 {"scope", "openid email profile"}};
    // Without rotation, the body has no refresh_token, so the client keeps the one it has.
    if (rotate) {
        body["refresh_token"] = t.refresh_token;
    }
    return Reply::json(200, body);
}

json State::me() const {
    std::lock_guard lock(mutex_);
    return me_;
}

void State::set_me(json body) {
    std::lock_guard lock(mutex_);
    me_ = std::move(body);
}

json State::meeting_settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void State::set_meeting_settings(json body) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(body);
}

void State::set_stt_session(std::optional<json> body) {
    std::lock_guard lock(mutex_);
    stt_session_ = std::move(body);
}

std::vector<json> State::registered_devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

void State::set_device_scripts(std::vector<DeviceScript> scripts) {
    std::lock_guard lock(mutex_);
    // An empty list becomes one default script, so device_upgrade always has an entry to pick.
    scripts_ = scripts.empty() ? std::vector<DeviceScript>{DeviceScript{}} : std::move(scripts);
}

void State::device_on(std::string type,
                      std::function<std::vector<std::string>(const json&)> answer) {
    std::lock_guard lock(mutex_);
    // A later answer for the same message type replaces the earlier one.
    device_answers_[std::move(type)] = std::move(answer);
}

void State::set_known_devices_only(bool on) {
    std::lock_guard lock(mutex_);
    known_devices_only_ = on;
}

std::pair<std::size_t, DeviceScript> State::device_upgrade(const Request& request) {
    std::pair<std::size_t, DeviceScript> out;
    {
        std::lock_guard lock(mutex_);
        // Connection numbers start at 1. With 2 scripts, connection 3 and later reuse the second
        // script. A missing Authorization header is recorded as "".
        out.first = ++device_connections_;
        out.second = scripts_[std::min(out.first - 1, scripts_.size() - 1)];
        authorizations_.push_back(request.header("Authorization").value_or(""));
        ++generation_;
    }
    changed_.notify_all();
    return out;
}

void State::device_opened() {
    {
        std::lock_guard lock(mutex_);
        // device_max_ keeps the highest number of sessions open at once.
        device_max_ = std::max(device_max_, ++device_open_);
        ++generation_;
    }
    changed_.notify_all();
}

void State::device_closed() {
    {
        std::lock_guard lock(mutex_);
        --device_open_;
        ++generation_;
    }
    changed_.notify_all();
}

void State::device_peer_close(std::optional<std::uint16_t> code) {
    {
        std::lock_guard lock(mutex_);
        device_peer_closes_.push_back(code);
        ++generation_;
    }
    changed_.notify_all();
}

std::vector<std::optional<std::uint16_t>> State::device_peer_close_codes() const {
    std::lock_guard lock(mutex_);
    return device_peer_closes_;
}

json State::ready_message(const json& hello) const {
    std::lock_guard lock(mutex_);
    std::string device_name = "Dev laptop";
    // A hello without a string device_id is answered with an empty id.
    const auto id = hello.contains("device_id") && hello["device_id"].is_string()
                        ? hello["device_id"].get<std::string>()
                        : std::string();
    // The name of the last registered device with the matching id wins; without a match, the name
    // stays "Dev laptop".
    for (const auto& d : devices_) {
        if (d.value("id", "") == id && d.contains("name") && d["name"].is_string()) {
            device_name = d["name"].get<std::string>();
        }
    }
    json person = me_.value("person", json::object());
    json org = me_.value("organisation", json::object());
    return {
        {"type", "ready"},
        {"person",
         {{"id", person.value("id", "")},
          {"name", person.value("name", "")},
          {"email", person.value("email", "")}}},
        {"organisation",
         {{"name", org.value("name", "")}, {"laptop_enabled", org.value("laptop_enabled", true)}}},
        {"device", {{"id", id}, {"name", device_name}}}};
}

// Records the message, echoes a summary and returns the frames for the session to send. Only the
// first hello of a session gets the ready sequence; every other message goes to the answer
// registered for its type, if any.
std::vector<DeviceAction> State::device_message(std::size_t session, const DeviceScript& script,
                                                bool& hello_seen, bool binary, std::string text) {
    DeviceMessage message{session, binary, std::move(text), nullptr};
    if (!binary) {
        // Parsed without exceptions; text that is not JSON is stored as null.
        message.json = json::parse(message.text, nullptr, false);
        if (message.json.is_discarded()) {
            message.json = nullptr;
        }
    }
    const json parsed = message.json;
    std::function<std::vector<std::string>(const json&)> answer;
    bool unknown_device = false;
    {
        std::lock_guard lock(mutex_);
        if (known_devices_only_ && parsed.is_object()) {
            const json id = parsed.value("device_id", json());
            // A message whose device_id equals no stored device id counts as unknown. Every device
            // registered through POST gets an id, so a hello without device_id is unknown too.
            unknown_device = std::none_of(devices_.begin(), devices_.end(), [&](const json& d) {
                return d.value("id", json()) == id;
            });
        }
        // messages_ and taken_ grow together, so an index means the same message in both for
        // take_message.
        messages_.push_back(message);
        taken_.push_back(false);
        ++generation_;
        if (parsed.is_object() && parsed.contains("type") && parsed["type"].is_string()) {
            if (auto it = device_answers_.find(parsed["type"].get<std::string>());
                it != device_answers_.end()) {
                // Copied so that it runs below, outside the lock.
                answer = it->second;
            }
        }
    }
    changed_.notify_all();
    if (echo_) {
        // What a person follows the exchange by: the kind of message, the request it answers,
        // its size; never its content (file contents, tokens).
        std::string what = "device connection " + std::to_string(session) + ": ";
        if (binary) {
            what += "binary message";
        } else if (parsed.is_object() && parsed.contains("type") && parsed["type"].is_string()) {
            what += parsed["type"].get<std::string>() + " message";
            if (parsed.contains("request_id") && parsed["request_id"].is_string()) {
                what += " for request " + parsed["request_id"].get<std::string>();
            }
        } else {
            what += "message of no known type";
        }
        echo(what + " (" + log_size(message.text.size()) + ")");
    }

    std::vector<DeviceAction> actions;
    using K = DeviceAction::Kind;
    const bool is_hello = parsed.is_object() && parsed.value("type", json()) == "hello";
    if (is_hello && !hello_seen) {
        // Set before the close checks, so a later hello in the same session goes to the type
        // answer, and deaf_after_hello still applies.
        hello_seen = true;
        for (const auto& f : script.before_ready) {
            actions.push_back({K::text, f});
        }
        // The scripted close comes after the before_ready frames and before the unknown-device
        // close with 4404.
        if (script.close_before_ready) {
            actions.push_back({K::close, {}, *script.close_before_ready});
            return actions;
        }
        if (unknown_device) {
            actions.push_back({K::close, {}, 4404});
            return actions;
        }
        if (!script.send_ready) {
            return actions;
        }
        if (script.ready_delay.count() > 0) {
            actions.push_back({.kind = K::delay, .delay = script.ready_delay});
        }
        // The scripted ready frame replaces the one built from the profile and devices.
        actions.push_back({K::text, dump(script.ready ? *script.ready : ready_message(parsed))});
        for (const auto& f : script.after_ready) {
            actions.push_back({K::text, f});
        }
        // close_after_ready takes precedence over drop_after_ready.
        if (script.close_after_ready) {
            actions.push_back({K::close, {}, *script.close_after_ready});
        } else if (script.drop_after_ready) {
            actions.push_back({K::drop});
        }
        return actions;
    }
    if (answer) {
        try {
            // One answer may send several frames. If it throws, nothing is sent for that message.
            for (auto& f : answer(parsed)) {
                actions.push_back({K::text, std::move(f)});
            }
        } catch (const std::exception&) {
            // a failing test answer sends nothing
        }
    }
    return actions;
}

std::size_t State::device_connections() const {
    std::lock_guard lock(mutex_);
    return device_connections_;
}

std::size_t State::device_open_sessions() const {
    std::lock_guard lock(mutex_);
    return device_open_;
}

std::size_t State::device_max_concurrent() const {
    std::lock_guard lock(mutex_);
    return device_max_;
}

std::vector<std::string> State::device_authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
}

std::vector<DeviceMessage> State::device_messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::optional<json> State::take_message(const std::function<bool(const json&)>& pred) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        // Returns the first untaken match in arrival order and marks it taken. pred runs under
        // mutex_, and binary or non-JSON messages reach it as null.
        if (!taken_[i] && pred(messages_[i].json)) {
            taken_[i] = true;
            return messages_[i].json;
        }
    }
    return std::nullopt;
}

void State::accept_refresh_token(std::string token) {
    std::lock_guard lock(mutex_);
    refresh_tokens_.insert(std::move(token));
}

void State::revoke_refresh_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    refresh_tokens_.erase(token);
}

bool State::refresh_token_known(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return refresh_tokens_.contains(token);
}

void State::set_token_lifetime(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    token_lifetime_ = seconds;
}

void State::set_rotate_refresh_tokens(bool rotate) {
    std::lock_guard lock(mutex_);
    rotate_ = rotate;
}

std::vector<IssuedTokens> State::issued_tokens() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

}  // namespace detail

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // Header names compare case-insensitively, and the first match wins.
        if (same_name(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

nlohmann::json Request::json() const {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    // An empty or invalid body gives null, so callers check is_object before reading fields.
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::map<std::string, std::string> Request::form() const { return detail::decode_form(body); }

std::map<std::string, std::string> Request::params() const { return detail::decode_form(query); }

Reply Reply::json(unsigned status, const nlohmann::json& body) {
    // The body is dumped compactly with invalid UTF-8 replaced, and Content-Type is set to
    // application/json.
    return Reply{
        .status = status, .body = dump(body), .headers = {{"Content-Type", "application/json"}}};
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
    return Reply{
        .status = status, .body = std::move(body), .headers = {{"Content-Type", content_type}}};
}

Reply Reply::stalled() { return Reply{.stall = true}; }

Reply Reply::dropped() { return Reply{.drop = true}; }

Reply Reply::passed() { return Reply{.pass = true}; }

std::function<bool(const nlohmann::json&)> type_is(std::string type) {
    // Matches only JSON objects whose "type" equals the given string; binary and non-JSON
    // messages, stored as null, never match.
    return [type = std::move(type)](const nlohmann::json& m) {
        return m.is_object() && m.contains("type") && m["type"] == type;
    };
}

}  // namespace brisko::fake
