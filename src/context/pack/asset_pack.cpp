// Build tool: packs page files into a C++ table of Brotli streams, with the sorted
// "'sha256-…'" hashes of the scripts, as a page's script-src takes them.
//
//   brisko_asset_pack <out.cpp> <function> <root> <file>...
//
// Each file is read from <root>/<file> and stored under the key "/<file>"; an argument
// "<file>=<path>" stores the file at <path> under the key "/<file>".
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints the message on stderr and gives 1, which main returns as the process exit status.
int fail(const std::string& text) {
    std::fprintf(stderr, "brisko_asset_pack: %s\n", text.c_str());
    return 1;
}

bool read_file(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading to the end sets eofbit and failbit, so only badbit marks a read error.
    return !in.bad();
}

bool is_script(const std::string& name) {
    auto ends = [&](const std::string& tail) {
        return name.size() >= tail.size() &&
               name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends(".js") || ends(".mjs");
}

// Hashes the plain bytes, not the Brotli stream, because a script-src hash is matched against the
// script as the page receives it. The base64 buffer fits the largest digest plus the NUL that
// EVP_EncodeBlock writes: 4 × 22 + 1 = 89 bytes; a 32-byte SHA-256 digest encodes to 44
// characters.
std::string script_hash(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) +
           "'";
}

// Octal escapes take at most three digits, so no following byte can join one.
std::string c_literal(const std::vector<std::uint8_t>& bytes) {
    std::string out = "\"";
    std::size_t column = 0;
    for (std::uint8_t b : bytes) {
        char buf[5];
        // Each byte becomes a backslash and three octal digits, which with the terminator fills
        // buf's five chars: 0 gives "\000", 255 gives "\377".
        std::snprintf(buf, sizeof buf, "\\%03o", b);
        out += buf;
        // After 32 bytes the literal is closed and a new one opened on the next line; adjacent
        // string literals join at compile time, so the array stays one string.
        if (++column == 32) {
            out += "\"\n    \"";
            column = 0;
        }
    }
    return out + "\"";
}

// Escapes only double quotes and backslashes; every other character is copied as it is.
std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    // At least one file must follow the three fixed arguments.
    if (argc < 5) return fail("usage: brisko_asset_pack <out.cpp> <function> <root> <file>...");
    const std::filesystem::path out_path = argv[1];
    const std::string function = argv[2];
    const std::filesystem::path root = argv[3];

    std::ostringstream data;
    std::ostringstream table;
    std::vector<std::string> hashes;
    for (int i = 4; i < argc; ++i) {
        std::string name = argv[i];
        std::filesystem::path source = root / name;
        // A name with '=' splits at the first one: "app.js=build/app.js" reads build/app.js, not
        // under root, and stores it as "/app.js".
        if (auto eq = name.find('='); eq != std::string::npos) {
            source = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        std::string plain;
        if (!read_file(source, plain)) return fail("can't read " + source.string());
        // Sized for Brotli's worst case plus margin; packed_size goes in as the capacity and comes
        // back as the stream's length.
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                   plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                                   &packed_size, packed.data())) {
            return fail("can't compress " + name);
        }
        packed.resize(packed_size);
        // Array names use the argument index, so each file gets its own kFile<i> even when two
        // arguments share a name.
        data << "const char kFile" << i << "[] =\n    " << c_literal(packed) << ";\n";
        table << "    {" << c_string("/" + name) << ", reinterpret_cast<const unsigned char*>(kFile"
              << i << "), " << packed.size() << "},\n";
        if (is_script(name)) hashes.push_back(script_hash(plain));
    }
    // Sorted so the hash list doesn't depend on the order of the file arguments.
    std::sort(hashes.begin(), hashes.end());

    std::ostringstream src;
    src << "// Made by brisko_asset_pack while building; not to be edited.\n"
        << "#include \"context/assets.h\"\n\n"
        << "namespace brisko {\nnamespace {\n\n"
        << data.str() << "\nconst Asset kFiles[] = {\n"
        << table.str() << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& h : hashes) src << "    " << c_string(h) << ",\n";
    // An empty array is not allowed; an empty name marks "no hashes".
    if (hashes.empty()) src << "    \"\",\n";
    // The file span counts argc - 4 entries, one per file argument, matching kFiles; the hash span
    // uses hashes.size(), so the placeholder entry lies outside it.
    src << "};\n\n}  // namespace\n\n"
        << "const AssetTable& " << function << "() {\n"
        << "    static const AssetTable table{std::span<const Asset>(kFiles, " << (argc - 4)
        << "),\n"
        << "                                  std::span<const std::string_view>(kScriptHashes, "
        << hashes.size() << ")};\n"
        << "    return table;\n}\n\n}  // namespace brisko\n";

    // Written beside and renamed, so an interrupted build leaves no half table behind.
    const std::filesystem::path tmp = out_path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << src.str();
        if (!out) return fail("can't write " + tmp.string());
    }
    std::error_code ec;
    // The rename replaces any existing output; until it succeeds, out_path keeps its previous
    // content.
    std::filesystem::rename(tmp, out_path, ec);
    if (ec) return fail("can't write " + out_path.string() + ": " + ec.message());
    return 0;
}
