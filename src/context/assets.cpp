/*
 * Serves the embedded page files: a request path is mapped to a stored key with fallbacks, that
 * key's Brotli stream is decompressed into a string, the content type comes from leading bytes or
 * else the extension, and HTML responses get the policy with the table's script hashes merged into
 * script-src. serve_asset runs these steps in that order, and each step can also be called on its
 * own.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "core/log.h"

namespace brisko {
namespace {

constexpr const char* kAssetsLog = "brisko_desktop_lib::assets";

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct Signature {
    std::size_t offset;
    std::string_view bytes;
    std::string_view type;
};

// Only what a page folder can hold; a text file has no signature and goes by its extension.
constexpr std::array kSignatures{
    Signature{0, "wOFF", "application/font-woff"},
    Signature{0, "wOF2", "application/font-woff"},
    Signature{0, "\x89PNG\r\n\x1a\n", "image/png"},
    Signature{0, "\xff\xd8\xff", "image/jpeg"},
    Signature{0, "GIF87a", "image/gif"},
    Signature{0, "GIF89a", "image/gif"},
    Signature{8, "WEBP", "image/webp"},
    Signature{0, std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    Signature{0, std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    Signature{0, "OTTO", "font/otf"},
};

struct Extension {
    std::string_view ext;
    std::string_view type;
};

constexpr std::array kExtensions{
    Extension{".html", "text/html"},        Extension{".js", "text/javascript"},
    Extension{".mjs", "text/javascript"},   Extension{".css", "text/css"},
    Extension{".json", "application/json"}, Extension{".svg", "image/svg+xml"},
    Extension{".png", "image/png"},         Extension{".ico", "image/x-icon"},
    Extension{".woff", "font/woff"},        Extension{".woff2", "font/woff2"},
    Extension{".txt", "text/plain"},
};

}  // namespace

// Linear scan in table order; the first entry with an equal key wins, and nullptr means the table
// has no such file.
const Asset* find_asset(const AssetTable& table, std::string_view key) {
    for (const Asset& a : table.files) {
        if (a.key == key) return &a;
    }
    return nullptr;
}

std::expected<std::string, std::string> decompress_asset(const Asset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::unexpected("couldn't start the Brotli decoder");
    // The buffer starts at the compressed size and grows as the stream asks for room.
    std::string out(std::max<std::size_t>(asset.size, 64), '\0');
    std::size_t in_left = asset.size;
    const std::uint8_t* in = asset.data;
    std::size_t written = 0;
    BrotliDecoderResult result;
    // Each pass decodes into the unused tail of `out`; when the decoder reports the buffer full,
    // the size doubles and decoding resumes where it stopped. A 10-byte stream starts with 64
    // bytes of room and, for a 200-byte file, grows 64 → 128 → 256.
    for (;;) {
        std::size_t out_left = out.size() - written;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
        result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
        written = out.size() - out_left;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        out.resize(out.size() * 2);
    }
    // Freed before the result is checked, so the decoder is released on the success path and the
    // failure path alike.
    BrotliDecoderDestroyInstance(state);
    // Any end other than success, such as a stream that stops early (NEEDS_MORE_INPUT) or corrupt
    // data, is reported as a damaged file.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::unexpected("the stored page file " + std::string(asset.key) + " is damaged");
    }
    out.resize(written);
    return out;
}

// Trace: "/docs/" loses one trailing slash, is percent-decoded to "/docs", loses its leading
// slash, and is tried as "/docs", "/docs.html", then "/docs/index.html"; both "" and "/" become
// "/index.html".
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view raw) {
    std::string_view trimmed = raw;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string path = lossy_utf8(text::percent_decode(trimmed));
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    const std::string key = "/" + path;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
        if (find_asset(table, candidate)) {
            if (candidate != key)
                log::debug(kAssetsLog, "page path fell back", {{"key", candidate}});
            return candidate;
        }
    }
    // Any path without its own file gets the settings page, so nullopt comes only from a table
    // lacking "/index.html".
    if (find_asset(table, "/index.html")) {
        log::debug(kAssetsLog, "no page file for the path; serving the settings page",
                   {{"path", path}});
        return "/index.html";
    }
    return std::nullopt;
}

// Signatures are checked before extensions, so content wins over the name: PNG bytes stored as
// "x.txt" are served as image/png. The length test keeps substr from reading past short content.
std::string asset_content_type(std::string_view key, std::string_view bytes) {
    for (const Signature& s : kSignatures) {
        if (bytes.size() >= s.offset + s.bytes.size() &&
            bytes.substr(s.offset, s.bytes.size()) == s.bytes) {
            return std::string(s.type);
        }
    }
    for (const Extension& e : kExtensions) {
        if (ends_with(key, e.ext)) return std::string(e.type);
    }
    return "application/octet-stream";
}

// Rebuilds the policy from its directives instead of editing text: each ';'-separated part is
// split on whitespace, the first word is the name and the rest its sources, and empty parts are
// dropped. Output always uses "; " between directives and single spaces inside them, even with no
// hashes.
std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string_view> hashes) {
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> directives;
    std::size_t start = 0;
    // `<=` lets the last part, which has no ';' after it, be read; a trailing ';' yields an empty
    // part that is skipped.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        auto words = text::split_whitespace(policy.substr(start, end - start));
        if (!words.empty()) {
            Directive d{std::string(words[0]), {}};
            for (std::size_t i = 1; i < words.size(); ++i) d.sources.emplace_back(words[i]);
            directives.push_back(std::move(d));
        }
        start = end + 1;
    }
    if (!hashes.empty()) {
        auto it = std::find_if(directives.begin(), directives.end(),
                               [](const Directive& d) { return d.name == "script-src"; });
        // Without a script-src, one is added at the end: with hashes ["'sha256-A'"], "default-src
        // 'self'" becomes "default-src 'self'; script-src 'self' 'sha256-A'".
        if (it == directives.end()) {
            directives.push_back({"script-src", {}});
            it = std::prev(directives.end());
        }
        if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
            it->sources.insert(it->sources.begin(), "'self'");
        }
        for (std::string_view h : hashes) it->sources.emplace_back(h);
    }
    std::string out;
    for (const Directive& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const std::string& s : d.sources) out += " " + s;
    }
    return out;
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view path,
                                                    std::string_view policy) {
    auto key = resolve_asset_key(table, path);
    if (!key) return std::unexpected("this build has no page to show");
    // resolve_asset_key returns only keys it found in the table, so this lookup is not null.
    auto body = decompress_asset(*find_asset(table, *key));
    if (!body) return std::unexpected(body.error());
    ServedAsset served;
    served.content_type = asset_content_type(*key, *body);
    if (ends_with(*key, ".html")) {
        served.csp = policy_with_script_hashes(policy, table.script_hashes);
    }
    served.key = std::move(*key);
    served.body = std::move(*body);
    return served;
}

}  // namespace brisko
