// The embedded page files: lookup of a requested path, content type, and the policy header that
// every local HTML page carries.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisko {

// One file as the build stored it: its key ("/index.html") and one Brotli stream.
struct Asset {
    std::string_view key;
    const unsigned char* data;
    std::size_t size;
};

struct AssetTable {
    std::span<const Asset> files;
    // "'sha256-…'" of every script file as stored, sorted by bytes.
    std::span<const std::string_view> script_hashes;
};

// The table the program ships, made at build time from pages/.
const AssetTable& shipped_assets();

struct ServedAsset {
    std::string key;
    std::string body;
    std::string content_type;
    // The Content-Security-Policy header; HTML pages only.
    std::optional<std::string> csp;
};

const Asset* find_asset(const AssetTable& table, std::string_view key);
std::expected<std::string, std::string> decompress_asset(const Asset& asset);

// The key a request path resolves to: the path itself, else with ".html", else its
// "/index.html", else the settings page. nullopt only when even "/index.html" is missing.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view path);

// The response for the path part of a local URL (no query).
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view path,
                                                    std::string_view policy);

// By the content's signature first, then by the key's extension.
std::string asset_content_type(std::string_view key, std::string_view bytes);

// The policy with the hashes appended to script-src ("'self'" kept in front).
std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string_view> hashes);

}  // namespace brisko
