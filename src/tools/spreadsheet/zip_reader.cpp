/*
 * Unpacks members of an in-memory zip archive through libzip while keeping size bounds. open
 * checks the declared size and compression ratio of each member libzip can stat, and the running
 * total of those sizes, against the Limits before anything is unpacked. read unpacks a whole
 * member and open_entry returns a ZipEntry to read piece by piece. Both charge unpacked_ against
 * the workbook total and compare the bytes that actually come out with the declared size.
 * resolve_part turns a relationship target into the member name that find looks up.
 */
#include "tools/spreadsheet/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fill.h"

namespace brisko::tools::spreadsheet {
namespace {

zip_t* za(void* p) { return static_cast<zip_t*>(p); }

// Whole mebibytes print as MiB, anything else as bytes: 104857600 gives "100 MiB" and 1000 gives
// "1000 bytes".
std::string mib(std::uint64_t bytes) {
    if (bytes % (1u << 20) == 0) return fill("{} MiB", bytes >> 20);
    return fill("{} bytes", bytes);
}

}  // namespace

std::expected<std::unique_ptr<ZipReader>, std::string> ZipReader::open(std::string bytes,
                                                                       const Limits& limits) {
    std::unique_ptr<ZipReader> reader(new ZipReader());
    reader->bytes_ = std::move(bytes);
    reader->limits_ = limits;

    zip_error_t error;
    zip_error_init(&error);
    // The source points into the reader's own bytes_, which were moved in first. With freep 0,
    // libzip never frees that buffer, so the reader must keep it alive as long as the archive.
    zip_source_t* source =
        zip_source_buffer_create(reader->bytes_.data(), reader->bytes_.size(), 0, &error);
    if (source == nullptr) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected("not a zip archive: " + message);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        // When zip_open_from_source fails, the source still belongs to the caller, so it is freed
        // here. After a success the archive owns it.
        zip_source_free(source);
        return std::unexpected("not a zip archive: " + message);
    }
    zip_error_fini(&error);
    // archive_ is set before the size checks, so a refusal below destroys the reader, and the
    // destructor discards the archive.
    reader->archive_ = archive;

    // Refuse a workbook whose members promise to unpack to more than we will hold.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // A member whose stat fails or lacks a size is skipped here. read and open_entry report it
        // as damaged later.
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        if (!(st.valid & ZIP_STAT_SIZE)) continue;
        const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "a member";
        if (st.size > limits.max_member_bytes) {
            return std::unexpected(fill("{} unpacks to more than {}; refusing it", name,
                                        mib(limits.max_member_bytes)));
        }
        // The ratio test only applies above ratio_floor_bytes, so small, very compressible parts
        // pass. A comp_size of 0 is treated as 1. Integer division: 200 MiB from 100 KiB gives
        // 2048 to 1.
        if (st.size > limits.ratio_floor_bytes && (st.valid & ZIP_STAT_COMP_SIZE) &&
            st.size / std::max<std::uint64_t>(st.comp_size, 1) > limits.max_ratio) {
            return std::unexpected(
                fill("{} is compressed more than {} to 1, like a zip bomb; refusing it", name,
                     limits.max_ratio));
        }
        total += st.size;
        if (total > limits.max_total_bytes) {
            return std::unexpected(fill("the workbook unpacks to more than {}; refusing it",
                                        mib(limits.max_total_bytes)));
        }
    }
    return reader;
}

ZipReader::~ZipReader() {
    if (archive_) zip_discard(za(archive_));
}

std::int64_t ZipReader::find(std::string_view name) const {
    const std::string n(name);
    zip_int64_t index = zip_name_locate(za(archive_), n.c_str(), 0);
    // Part names are case-insensitive in these packages.
    if (index < 0) index = zip_name_locate(za(archive_), n.c_str(), ZIP_FL_NOCASE);
    return index;
}

bool ZipReader::has(std::string_view name) const { return find(name) >= 0; }

std::expected<std::string, std::string> ZipReader::read(std::string_view name) {
    const std::int64_t index = find(name);
    if (index < 0) return std::unexpected(fill("{} is missing", name));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za(archive_), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
        return std::unexpected(fill("{} is damaged", name));
    }
    // cap bounds the buffer by the member limit even if the declared size is larger. read charges
    // the total on every call, whether or not the member was read before.
    const std::uint64_t cap = std::min<std::uint64_t>(st.size, limits_.max_member_bytes);
    if (unpacked_ + cap > limits_.max_total_bytes) {
        return std::unexpected(fill("the workbook unpacks to more than {}; refusing it",
                                    mib(limits_.max_total_bytes)));
    }
    zip_file_t* file = zip_fopen_index(za(archive_), static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) {
        return std::unexpected(fill("{} can't be unpacked: {}", name, zip_strerror(za(archive_))));
    }
    std::string out;
    out.resize(static_cast<std::size_t>(cap));
    std::uint64_t got = 0;
    // One byte past the declared size tells a member that lies about its size.
    while (true) {
        char probe[1];
        // Once cap bytes are in, reads go to a one-byte probe, and any byte landing there is an
        // overrun. Reads before that take at most 1 MiB at a time.
        char* dst = got < cap ? out.data() + got : probe;
        const std::uint64_t want = got < cap ? std::min<std::uint64_t>(cap - got, 1 << 20) : 1;
        const zip_int64_t n = zip_fread(file, dst, want);
        if (n < 0) {
            std::string message = zip_file_strerror(file);
            zip_fclose(file);
            return std::unexpected(fill("{} can't be unpacked: {}", name, message));
        }
        if (n == 0) break;
        if (got >= cap) {
            zip_fclose(file);
            return std::unexpected(fill("{} unpacks to more than it declares", name));
        }
        got += static_cast<std::uint64_t>(n);
    }
    zip_fclose(file);
    // A stream that ends before the declared size fails here, and nothing is charged to unpacked_.
    if (got != st.size) return std::unexpected(fill("{} is cut short", name));
    out.resize(static_cast<std::size_t>(got));
    unpacked_ += got;
    return out;
}

std::expected<ZipEntry, std::string> ZipReader::open_entry(std::string_view name) {
    const std::int64_t index = find(name);
    if (index < 0) return std::unexpected(fill("{} is missing", name));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za(archive_), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
        return std::unexpected(fill("{} is damaged", name));
    }
    if (st.size > limits_.max_member_bytes) {
        return std::unexpected(
            fill("{} unpacks to more than {}; refusing it", name, mib(limits_.max_member_bytes)));
    }
    // counted_ holds member indices, so reopening the same member charges its declared size only
    // once. The charge happens at open, before any byte is read.
    if (std::find(counted_.begin(), counted_.end(), index) == counted_.end()) {
        if (unpacked_ + st.size > limits_.max_total_bytes) {
            return std::unexpected(fill("the workbook unpacks to more than {}; refusing it",
                                        mib(limits_.max_total_bytes)));
        }
        unpacked_ += st.size;
        counted_.push_back(index);
    }
    zip_file_t* file = zip_fopen_index(za(archive_), static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) {
        return std::unexpected(fill("{} can't be unpacked: {}", name, zip_strerror(za(archive_))));
    }
    ZipEntry entry;
    entry.name_ = std::string(name);
    entry.file_ = file;
    // declared_ is what ZipEntry::read checks each piece against to catch a short or overlong
    // stream.
    entry.declared_ = st.size;
    return entry;
}

// The moved-from entry keeps a null file, so only one destructor closes it.
ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : name_(std::move(other.name_)),
      file_(std::exchange(other.file_, nullptr)),
      declared_(other.declared_),
      got_(other.got_) {}

ZipEntry::~ZipEntry() {
    if (file_) zip_fclose(static_cast<zip_file_t*>(file_));
}

std::expected<std::size_t, std::string> ZipEntry::read(char* into, std::size_t size) {
    auto* file = static_cast<zip_file_t*>(file_);
    // A moved-from entry or an empty request reads as 0, the same as the end of the member.
    if (file == nullptr || size == 0) return 0;
    // Asking for one byte past the declared size tells a member that lies about its size.
    const std::uint64_t left = declared_ - got_;
    // left is what the member still owes. At 0 one byte is asked for: with declared 10 and got 10,
    // a returned byte fails below.
    const std::uint64_t want = std::min<std::uint64_t>(size, left == 0 ? 1 : left);
    const zip_int64_t n = zip_fread(file, into, want);
    if (n < 0)
        return std::unexpected(fill("{} can't be unpacked: {}", name_, zip_file_strerror(file)));
    if (n == 0) {
        // End of stream is only good if exactly the declared size arrived.
        if (got_ != declared_) return std::unexpected(fill("{} is cut short", name_));
        return 0;
    }
    if (left == 0) return std::unexpected(fill("{} unpacks to more than it declares", name_));
    got_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

// Example: "xl/worksheets" with "../media/a.png" joins to "xl/worksheets/../media/a.png". ".."
// then pops "worksheets", giving "xl/media/a.png". A ".." with nothing left to pop is dropped, and
// empty or "." components vanish, so doubled slashes collapse.
std::string resolve_part(std::string_view base_folder, std::string_view target) {
    std::string joined;
    if (!target.empty() && target.front() == '/') {
        joined = std::string(target.substr(1));
    } else {
        joined = std::string(base_folder);
        if (!joined.empty() && joined.back() != '/') joined += '/';
        joined += target;
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The <= lets the last component, which has no trailing slash, be handled. i then jumps past
    // the end.
    while (i <= joined.size()) {
        std::size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        const std::string c = joined.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

}  // namespace brisko::tools::spreadsheet
