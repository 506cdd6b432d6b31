// The embedded page files: which file a path finds, what the answer carries, and the script
// hashes the policy lets through.
#include "context/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "context/app_config.h"

namespace brisko {
// The table built from the test pages, with test-page.js beside runtime.js; most tests read it
// rather than shipped_assets().
const AssetTable& test_assets();

namespace {

// Reads the whole file in binary mode; a path that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hash as the policy takes it, made by the openssl tool rather than by our packer.
std::string openssl_hash(const std::string& path) {
    // The binary digest is piped through base64, so the policy's sha256 form is computed
    // independently of the packer.
    const std::string cmd = "openssl dgst -sha256 -binary '" + path + "' | base64";
    FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[128];
    while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
    if (pipe) {
        EXPECT_EQ(pclose(pipe), 0);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Quote plus sha256- prefix plus 44 base64 characters for 32 bytes plus closing quote gives 1
    // + 7 + 44 + 1 = 53 characters, the length checked below.
    return "'sha256-" + out + "'";
}

// BRISKO_PAGES_DIR holds the shipped pages; BRISKO_TEST_PAGES_DIR holds the script added only for
// tests.
const std::string kTestRuntime = std::string(BRISKO_PAGES_DIR) + "/assets/runtime.js";
const std::string kTestScript = std::string(BRISKO_TEST_PAGES_DIR) + "/assets/test-page.js";

struct PathCase {
    const char* path;
    const char* key;
};

class PathLookup : public testing::TestWithParam<PathCase> {};

TEST_P(PathLookup, FindsTheFileOrTheSettingsPage) {
    auto key = resolve_asset_key(test_assets(), GetParam().path);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, GetParam().key) << "path " << GetParam().path;
}

// An empty path or / gives /index.html, a bare name gains .html, a folder gains /index.html, and
// percent escapes are decoded. A path that does not resolve, including bad escapes and a doubled
// leading slash, falls back to the settings page /index.html.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathLookup,
    testing::Values(PathCase{"", "/index.html"}, PathCase{"/", "/index.html"},
                    PathCase{"/index.html", "/index.html"}, PathCase{"/prompt", "/prompt.html"},
                    PathCase{"/prompt.html", "/prompt.html"}, PathCase{"/prompt/", "/prompt.html"},
                    PathCase{"prompt.html", "/prompt.html"}, PathCase{"/help", "/help/index.html"},
                    PathCase{"/help/", "/help/index.html"},
                    PathCase{"/%70rompt.html", "/prompt.html"},
                    PathCase{"/assets/runtime.js", "/assets/runtime.js"},
                    PathCase{"/assets/missing.js", "/index.html"},
                    PathCase{"/%ff%fe", "/index.html"}, PathCase{"/%zz", "/index.html"},
                    PathCase{"//prompt.html", "/index.html"}));

// Only HTML pages get the content security policy; scripts and fonts are served without one.
TEST(AssetServing, AnswersCarryTheirTypeAndOnlyPagesThePolicy) {
    struct Case {
        const char* path;
        const char* type;
        bool policy;
    };
    for (const Case& c :
         {Case{"/", "text/html", true}, Case{"/prompt", "text/html", true},
          Case{"/assets/test-page.js", "text/javascript", false},
          Case{"/assets/runtime.js", "text/javascript", false},
          Case{"/assets/jetbrains-mono-latin-400-normal.woff2", "application/font-woff", false}}) {
        auto served = serve_asset(test_assets(), c.path, kAppConfig.csp);
        ASSERT_TRUE(served.has_value()) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
        EXPECT_EQ(served->csp.has_value(), c.policy) << c.path;
    }
}

TEST(AssetServing, ServesTheFilesBytesAsTheyAreInTheTree) {
    auto served = serve_asset(test_assets(), "/assets/test-page.js", kAppConfig.csp);
    ASSERT_TRUE(served.has_value());
    // The body served must match the file in the test tree exactly, once decompressed.
    EXPECT_EQ(served->body, read_file(kTestScript));
}

// The leading bytes decide first: a wOFF or wOF2 signature gives application/font-woff even under
// a .css name, and the PNG signature wins over .bin. Only when no signature matches does the
// extension choose, so a .woff2 holding plain text is font/woff2 and an unknown extension is
// application/octet-stream.
TEST(AssetServing, ContentTypeGoesBySignatureThenExtension) {
    struct Case {
        const char* key;
        std::string bytes;
        const char* type;
    };
    const std::vector<Case> cases{
        {"/a.woff", "wOFF\x00\x01", "application/font-woff"},
        {"/a.woff2", "wOF2\x00\x01", "application/font-woff"},
        {"/a.css", "wOF2 but named css", "application/font-woff"},
        {"/a.bin", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/a.woff2", "not a font at all", "font/woff2"},
        {"/a.html", "<!doctype html>", "text/html"},
        {"/a.js", "export const x = 1;", "text/javascript"},
        {"/a.css", "body{}", "text/css"},
        {"/a.unknown", "plain", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(asset_content_type(c.key, c.bytes), c.type) << c.key;
}

// The test table's hashes must be exactly the two scripts' openssl digests, in sorted order.
TEST(AssetServing, ScriptHashesAreTheOpensslDigestsSorted) {
    std::vector<std::string> expected{openssl_hash(kTestRuntime), openssl_hash(kTestScript)};
    std::sort(expected.begin(), expected.end());
    const auto& table = test_assets();
    std::vector<std::string> got(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(got, expected);
    for (const auto& h : got) EXPECT_EQ(h.size(), 53u);

    // Every page script under pages/assets ships, and each one's hash is in the shipped list.
    std::vector<std::string> scripts;
    // Walks the shipped asset folder, so a .js file without a shipped hash, or a shipped hash
    // without a file, fails the test.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(BRISKO_PAGES_DIR) + "/assets")) {
        if (entry.path().extension() == ".js") scripts.push_back(openssl_hash(entry.path()));
    }
    std::sort(scripts.begin(), scripts.end());
    const auto& shipped = shipped_assets().script_hashes;
    EXPECT_EQ(std::vector<std::string>(shipped.begin(), shipped.end()), scripts);
    // runtime.js is among the shipped scripts, so the test table and the shipped one share its
    // hash.
    EXPECT_TRUE(std::find(scripts.begin(), scripts.end(), openssl_hash(kTestRuntime)) !=
                scripts.end());
}

TEST(AssetServing, PagesCarryThePolicyWithEveryScriptHash) {
    std::vector<std::string> hashes{openssl_hash(kTestRuntime), openssl_hash(kTestScript)};
    std::sort(hashes.begin(), hashes.end());
    auto served = serve_asset(test_assets(), "/index.html", kAppConfig.csp);
    ASSERT_TRUE(served.has_value());
    // script-src is built from the configured policy, with 'self' first and the sorted hashes
    // after it.
    EXPECT_EQ(*served->csp,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; script-src 'self' " +
                  hashes[0] + " " + hashes[1] + "; connect-src 'none'");
}

// A policy without script-src gains one holding 'self' and the hashes; an existing one gets 'self'
// at its front and the hashes at its end. Empty directives and extra spaces are dropped.
TEST(AssetServing, PolicyGainsScriptSrcWithSelfWhereItLacksThem) {
    const std::vector<std::string_view> one{"'sha256-x'"};
    struct Case {
        const char* policy;
        std::vector<std::string_view> hashes;
        const char* want;
    };
    const std::vector<Case> cases{
        {"default-src 'self'", one, "default-src 'self'; script-src 'self' 'sha256-x'"},
        {"script-src https://a", one, "script-src 'self' https://a 'sha256-x'"},
        {"script-src 'self';;  style-src  'self' ", {}, "script-src 'self'; style-src 'self'"},
    };
    for (const Case& c : cases) EXPECT_EQ(policy_with_script_hashes(c.policy, c.hashes), c.want);
}

TEST(AssetServing, WithoutASettingsPageAMissingFileIsAnError) {
    // A one-entry table with no /index.html: a known path still serves, but an unknown one has no
    // settings page to fall back to and is an error.
    const Asset only[] = {*find_asset(test_assets(), "/prompt.html")};
    AssetTable table{std::span<const Asset>(only, 1), {}};
    EXPECT_TRUE(serve_asset(table, "/prompt", kAppConfig.csp).has_value());
    auto served = serve_asset(table, "/nothing", kAppConfig.csp);
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "this build has no page to show");
}

TEST(AssetServing, ADamagedStreamIsAnErrorNotACrash) {
    // Bytes that are not a valid compressed stream; the error must name the key instead of the
    // process failing.
    static const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
    auto out = decompress_asset(Asset{"/index.html", junk, sizeof junk});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "the stored page file /index.html is damaged");
}

// Each font must decompress to its recorded plain size and be typed application/font-woff by its
// signature; the shipped runtime.js must equal the file in the pages tree byte for byte.
TEST(ShippedAssets, HoldTheRuntimeAndTheFontsAtTheirSizes) {
    struct Case {
        const char* key;
        std::size_t plain;
    };
    const std::vector<Case> cases{
        {"/assets/hanken-grotesk-latin-wght-normal.woff2", 34704},
        {"/assets/hanken-grotesk-latin-ext-wght-normal.woff2", 19588},
        {"/assets/hanken-grotesk-vietnamese-wght-normal.woff2", 9320},
        {"/assets/jetbrains-mono-latin-400-normal.woff2", 21168},
        {"/assets/jetbrains-mono-latin-400-normal.woff", 27496},
        {"/assets/jetbrains-mono-latin-ext-400-normal.woff2", 7336},
        {"/assets/jetbrains-mono-latin-ext-400-normal.woff", 10128},
        {"/assets/jetbrains-mono-greek-400-normal.woff2", 4228},
        {"/assets/jetbrains-mono-greek-400-normal.woff", 5664},
        {"/assets/jetbrains-mono-cyrillic-400-normal.woff2", 5328},
        {"/assets/jetbrains-mono-cyrillic-400-normal.woff", 6976},
        {"/assets/jetbrains-mono-vietnamese-400-normal.woff", 5372},
    };
    for (const Case& c : cases) {
        const Asset* a = find_asset(shipped_assets(), c.key);
        ASSERT_NE(a, nullptr) << c.key;
        auto plain = decompress_asset(*a);
        ASSERT_TRUE(plain.has_value()) << c.key;
        EXPECT_EQ(plain->size(), c.plain) << c.key;
        EXPECT_EQ(asset_content_type(c.key, *plain), "application/font-woff") << c.key;
    }
    const Asset* runtime = find_asset(shipped_assets(), "/assets/runtime.js");
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(decompress_asset(*runtime).value(), read_file(kTestRuntime));
}

}  // namespace
}  // namespace brisko
