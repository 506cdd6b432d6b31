#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "entries.h"
#include "meetings/spool.h"

namespace brisko::test {
namespace {

// One spool for the whole run, in a folder of its own that goes when the process ends.
struct FuzzSpool {
    std::filesystem::path root;
    std::optional<OfflineSpool> spool;

    FuzzSpool() {
        std::string name = (std::filesystem::temp_directory_path() / "brisko-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        root = name;
        auto made = OfflineSpool::prepare(root, 0);
        if (!made) std::abort();
        spool = std::move(*made);
    }
    ~FuzzSpool() {
        spool.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

OfflineSpool& spool() {
    static FuzzSpool s;
    return *s.spool;
}

}  // namespace

bool fuzz_spool_record(std::string_view bytes) {
    const std::optional<SpeechChunk> chunk = parse_spool_record(bytes);
    // A record that reads is written back byte for byte.
    if (chunk && spool_record(*chunk) != bytes) std::abort();

    // The same bytes as a file in the spool: without this process's key no file opens.
    constexpr std::uint64_t kNumber = 7;
    const auto path = spool_chunk_path(spool().folder(), kNumber);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (spool().read(kNumber)) std::abort();
    spool().remove(kNumber);
    return chunk.has_value();
}

}  // namespace brisko::test
