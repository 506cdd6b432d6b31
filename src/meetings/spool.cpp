/*
 * Keeps speech passages on disk, each sealed with AES-256-GCM under a random key per spool, inside
 * a private session folder under the meeting spool root. OfflineSpool::prepare makes the folder
 * and key. put serializes a SpeechChunk into a record, seals it under its file number and writes
 * it as a new file, counting its size against the cap. read reverses that, and remove unlinks the
 * file and uncounts it. Moving or destroying a spool wipes its key and deletes its folder, so its
 * passages go with it. At start-up, the leftover functions read folder names back to find meetings
 * a killed run left open.
 */
#include "meetings/spool.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/fd.h"
#include "base/text.h"
#include "base/utf8.h"

namespace brisko {

namespace fs = std::filesystem;
using text::os_error;

namespace {

// A nonce is four zero bytes followed by the file's 8-byte big-endian number. Because put takes
// each number from next_ once and each spool draws its own key, nonces do not repeat within one
// spool.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kMaxStreamName = 255;
// A record is laid out as [name length][name][seq, 4 bytes little-endian][start_ms, 8 bytes
// little-endian][wav]. This constant counts the three fixed fields.
constexpr std::size_t kRecordFixed = 1 + 4 + 8;  // name length, seq, start_ms

// A session folder is "session-{ms}-{id}", its passages "{number, 10 digits}.chunk".
constexpr std::string_view kSessionPrefix = "session-";
constexpr std::string_view kChunkExtension = ".chunk";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The number goes into both nonce and associated data, so a file only opens under its own name.
std::array<std::uint8_t, 8> number_bytes(std::uint64_t number) {
    // Big-endian, so number 0x0102 gives 00 00 00 00 00 00 01 02.
    std::array<std::uint8_t, 8> out{};
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number & 0xff);
        number >>= 8;
    }
    return out;
}

std::array<std::uint8_t, kNonceBytes> nonce_of(std::uint64_t number) {
    std::array<std::uint8_t, kNonceBytes> nonce{};
    const auto n = number_bytes(number);
    std::copy(n.begin(), n.end(), nonce.begin() + 4);
    return nonce;
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::optional<std::string> seal(const std::array<std::uint8_t, 32>& key, std::uint64_t number,
                                std::string_view plain) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto nonce = nonce_of(number);
    const auto aad = number_bytes(number);
    // GCM output is as long as the input, so the buffer holds the ciphertext followed by the tag.
    std::string out(plain.size() + kSpoolTagBytes, '\0');
    int len = 0;
    int tail = 0;
    // The first update, with a null output, feeds the number as associated data and must come
    // before the plaintext. Final writes no bytes in GCM but has to run before the tag can be
    // fetched. Any failed step gives nullopt.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(out) + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSpoolTagBytes,
                            bytes(out) + plain.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> open_sealed(const std::array<std::uint8_t, 32>& key,
                                       std::uint64_t number, std::string_view sealed) {
    // Anything shorter than a tag cannot be a sealed record.
    if (sealed.size() < kSpoolTagBytes) {
        return std::nullopt;
    }
    const auto body = sealed.substr(0, sealed.size() - kSpoolTagBytes);
    std::string tag(sealed.substr(body.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto nonce = nonce_of(number);
    const auto aad = number_bytes(number);
    std::string out(body.size(), '\0');
    int len = 0;
    int tail = 0;
    // The tag must be set before DecryptFinal, which is where it is checked. A file read under a
    // different number or key, or one whose bytes changed, fails there, and the unverified output
    // is wiped.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSpoolTagBytes, bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &tail) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

std::expected<void, SpoolError> write_new_file(const fs::path& path, std::string_view data) {
    // O_EXCL refuses a name that already exists and O_NOFOLLOW refuses a symlink there. Mode 0600
    // keeps the file to its owner.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        // Nothing of ours is at that name (O_EXCL), so nothing is deleted.
        return std::unexpected(SpoolError::io(errno));
    }
    std::size_t done = 0;
    // The loop covers short writes and retries on EINTR. A write of zero bytes is reported as EIO.
    // On any failure the partly written file is unlinked.
    while (done < data.size()) {
        const auto n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            fd.reset();
            ::unlink(path.c_str());
            return std::unexpected(SpoolError::io(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that surfaced late, so its result is checked and the file
    // removed on failure.
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(SpoolError::io(err));
    }
    return {};
}

// The number of a session folder: "session-" then a decimal integer (optional '+', digits only,
// signed 64-bit) up to '-' or the end.
std::optional<std::int64_t> session_number(std::string_view name) {
    // For example, "session-42-…" and "session-+42" both give 42, while "session--1" and
    // "session-4x" give nullopt. The '+' is stripped by hand because from_chars does not accept
    // it, and from_chars also refuses values past the int64 range.
    if (!name.starts_with(kSessionPrefix)) return std::nullopt;
    name.remove_prefix(kSessionPrefix.size());
    auto dash = name.find('-');
    auto num = name.substr(0, dash);
    if (num.starts_with('+')) num.remove_prefix(1);
    if (num.empty()) return std::nullopt;
    for (char c : num)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc{} || p != num.data() + num.size()) return std::nullopt;
    return v;
}

// The meeting a session folder belongs to: "session-{ms}-" then the meeting's id as 32
// lower-case hexadecimal digits.
std::optional<Uuid> session_meeting(std::string_view name) {
    // After the number, everything from the first dash onward must be exactly 32 lower-case hex
    // digits, the form uuid_hex writes. A dashed or upper-case id is not recognized.
    if (!session_number(name)) return std::nullopt;
    name.remove_prefix(kSessionPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto hex = name.substr(dash + 1);
    if (hex.size() != 32) return std::nullopt;
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return Uuid::parse(hex);
}

// Calls `visit` with each entry of `folder` for as long as the listing works; a folder that
// can't be listed (or is missing) has none.
template <typename Visit>
void for_each_entry(const fs::path& folder, Visit visit) {
    std::error_code ec;
    // An error partway through the listing ends it quietly; entries already visited stay visited.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        visit(*it);
    }
}

// Reads to end of file in 64 KiB pieces, retrying on EINTR. O_NOFOLLOW refuses a symlink in place
// of the file.
std::expected<std::string, SpoolError> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(SpoolError::io(errno));
    }
    std::string out;
    char buf[64 * 1024];
    while (true) {
        const auto n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(SpoolError::io(errno));
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

SpoolError SpoolError::full() { return {Kind::Full, "the offline store is full"}; }
SpoolError SpoolError::io(int err) { return {Kind::Io, os_error(err)}; }
SpoolError SpoolError::crypto() { return {Kind::Crypto, "the stored audio couldn't be decrypted"}; }

// Creates each missing ancestor with mode 0700 and leaves existing ones as they are. Only the last
// directory is chmod'ed to 0700, which also narrows it if it already existed with wider
// permissions.
std::expected<void, std::string> create_private_dir(const fs::path& dir) {
    fs::path so_far;
    for (const auto& part : dir) {
        so_far /= part;
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(os_error(errno));
        }
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

// Writes two lower-case digits per byte, high nibble first, for 32 characters in all.
std::string uuid_hex(const std::array<std::uint8_t, 16>& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const auto b : id) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

fs::path meeting_spool_dir(const fs::path& data_dir) { return data_dir / "meeting-spool"; }

fs::path spool_chunk_path(const fs::path& folder, std::uint64_t number) {
    char digits[24];
    // Pads to ten digits, so number 7 gives "0000000007.chunk". Larger numbers just take more
    // digits.
    std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(number));
    return folder / (digits + std::string(kChunkExtension));
}

std::string spool_record(const SpeechChunk& chunk) {
    // The name's length must fit in one byte, so a name longer than 255 bytes is cut to its first
    // 255.
    const auto name_len = std::min(chunk.stream.size(), kMaxStreamName);
    std::string out;
    out.reserve(kRecordFixed + name_len + chunk.wav.size());
    out += static_cast<char>(name_len);
    out.append(chunk.stream, 0, name_len);
    // Little-endian, so seq 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((chunk.seq >> (8 * i)) & 0xff);
    }
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((chunk.start_ms >> (8 * i)) & 0xff);
    }
    out += chunk.wav;
    return out;
}

std::optional<SpeechChunk> parse_spool_record(std::string_view record) {
    if (record.empty()) {
        return std::nullopt;
    }
    // The length byte n requires n name bytes plus the 12 bytes of seq and start_ms. What follows
    // is the WAV, which may be empty.
    const std::size_t n = static_cast<std::uint8_t>(record[0]);
    if (record.size() < n + kRecordFixed) {
        return std::nullopt;
    }
    SpeechChunk chunk;
    chunk.stream = std::string(record.substr(1, n));
    if (!valid_utf8(chunk.stream)) {
        return std::nullopt;
    }
    // Reading from the highest byte down rebuilds the little-endian values that spool_record
    // wrote.
    for (int i = 3; i >= 0; --i) {
        chunk.seq = (chunk.seq << 8) | static_cast<std::uint8_t>(record[1 + n + i]);
    }
    for (int i = 7; i >= 0; --i) {
        chunk.start_ms = (chunk.start_ms << 8) | static_cast<std::uint8_t>(record[5 + n + i]);
    }
    chunk.wav = std::string(record.substr(kRecordFixed + n));
    return chunk;
}

std::expected<OfflineSpool, std::string> OfflineSpool::prepare(
    const fs::path& root, std::uint64_t now_ms, std::optional<std::array<std::uint8_t, 16>> id) {
    // The root and the session folder are both made private. Without an id a random one names the
    // folder, next to the current time in ms.
    if (auto made = create_private_dir(root); !made) {
        return std::unexpected(made.error());
    }
    if (!id) {
        const auto fresh = Uuid::random();
        if (!fresh) return std::unexpected("no system randomness");
        id = fresh->bytes;
    }
    const auto folder =
        root / (std::string(kSessionPrefix) + std::to_string(now_ms) + "-" + uuid_hex(*id));
    if (auto made = create_private_dir(folder); !made) {
        return std::unexpected(made.error());
    }
    OfflineSpool spool;
    spool.folder_ = folder;
    // folder_ is set before the key is drawn. If drawing fails, destroying `spool` releases it and
    // removes the folder just made.
    if (RAND_bytes(spool.key_.data(), static_cast<int>(spool.key_.size())) != 1) {
        return std::unexpected("no system randomness");
    }
    return spool;
}

OfflineSpool::OfflineSpool(OfflineSpool&& other) noexcept { *this = std::move(other); }

// Releases this spool's own folder first. Clearing the source's folder and wiping its key leave
// the source's destructor with nothing to delete and no copy of the key.
OfflineSpool& OfflineSpool::operator=(OfflineSpool&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        other.folder_.clear();
        key_ = other.key_;
        OPENSSL_cleanse(other.key_.data(), other.key_.size());
        next_ = other.next_;
        index_ = std::move(other.index_);
        total_ = other.total_;
        cap_ = other.cap_;
    }
    return *this;
}

OfflineSpool::~OfflineSpool() { release(); }

// The key is wiped even when there is no folder. Errors from remove_all are ignored.
void OfflineSpool::release() {
    OPENSSL_cleanse(key_.data(), key_.size());
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }
    index_.clear();
    total_ = 0;
}

// The check counts the record plus its tag, which is what the file will hold, and runs before
// sealing, so a full spool writes nothing. For example, with cap 100, total 90 and a 10-byte
// record, stored is 26 and the put is refused. A number is used up even when sealing or writing
// fails, but only a written file enters the index.
std::expected<std::uint64_t, SpoolError> OfflineSpool::put(const SpeechChunk& chunk) {
    std::string record = spool_record(chunk);
    const std::uint64_t stored = record.size() + kSpoolTagBytes;
    if (total_ + stored > cap_) {
        OPENSSL_cleanse(record.data(), record.size());
        return std::unexpected(SpoolError::full());
    }
    const auto number = next_++;
    auto sealed = seal(key_, number, record);
    OPENSSL_cleanse(record.data(), record.size());
    if (!sealed) {
        return std::unexpected(SpoolError::crypto());
    }
    if (auto written = write_new_file(spool_chunk_path(folder_, number), *sealed); !written) {
        return std::unexpected(written.error());
    }
    index_[number] = stored;
    total_ += stored;
    return number;
}

// A file that cannot be read is reported as Io. A failed decryption, or a record that does not
// parse, is reported as Crypto.
std::expected<SpeechChunk, SpoolError> OfflineSpool::read(std::uint64_t number) const {
    auto sealed = read_file(spool_chunk_path(folder_, number));
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    auto record = open_sealed(key_, number, *sealed);
    if (!record) {
        return std::unexpected(SpoolError::crypto());
    }
    auto chunk = parse_spool_record(*record);
    OPENSSL_cleanse(record->data(), record->size());
    if (!chunk) {
        return std::unexpected(SpoolError::crypto());
    }
    return std::move(*chunk);
}

// The unlink result is ignored. A number not in the index, because it was already removed or its
// put failed, leaves the total as it was.
void OfflineSpool::remove(std::uint64_t number) {
    ::unlink(spool_chunk_path(folder_, number).c_str());
    if (auto it = index_.find(number); it != index_.end()) {
        total_ -= it->second;
        index_.erase(it);
    }
}

// Only reads names and deletes nothing. Files and symlinks are skipped, and two folders of the
// same meeting yield its id once.
std::vector<Uuid> spool_leftover_meetings(const fs::path& root) {
    std::vector<Uuid> meetings;
    for_each_entry(root, [&](const fs::directory_entry& entry) {
        std::error_code tec;
        if (!entry.is_directory(tec) || entry.is_symlink(tec)) return;
        auto meeting = session_meeting(entry.path().filename().string());
        if (meeting && std::find(meetings.begin(), meetings.end(), *meeting) == meetings.end())
            meetings.push_back(*meeting);
    });
    return meetings;
}

// Every entry under the root is removed: non-folders directly, folders with their contents. Only
// folders with a valid number and at least one .chunk file are reported, sorted by number, with
// stable_sort keeping listing order for equal numbers.
std::vector<InterruptedCall> delete_spool_leftovers(const fs::path& root) {
    std::vector<InterruptedCall> calls;
    for_each_entry(root, [&](const fs::directory_entry& entry) {
        const fs::path path = entry.path();
        std::error_code tec;
        bool is_dir = entry.is_directory(tec) && !entry.is_symlink(tec);
        if (tec || !is_dir) {
            fs::remove(path, tec);
            return;
        }
        InterruptedCall call;
        for_each_entry(path, [&](const fs::directory_entry& file) {
            if (file.path().extension() != kChunkExtension) return;
            ++call.chunks;
            struct stat st{};
            if (::lstat(file.path().c_str(), &st) == 0) {
                std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                  st.st_mtim.tv_nsec;
                // A chunk whose lstat fails still counts, but adds no time.
                if (!call.latest_mtime_ns || ns > *call.latest_mtime_ns) call.latest_mtime_ns = ns;
            }
        });
        std::error_code rec;
        fs::remove_all(path, rec);
        auto number = session_number(path.filename().string());
        if (number && call.chunks >= 1) {
            call.number = *number;
            calls.push_back(call);
        }
    });
    std::stable_sort(calls.begin(), calls.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    return calls;
}

// `warned` is set on the first call, so only the first spool failure yields text and later ones
// give nullopt.
std::optional<std::string> spool_failure_warning(const SpoolError& error, bool& warned) {
    if (warned) {
        return std::nullopt;
    }
    warned = true;
    if (error.kind == SpoolError::Kind::Full) {
        return "Brisko has been offline for hours and its 2 GB offline store is full, so new "
               "speech is skipped until uploads get through.";
    }
    return "Speech can't be saved on this laptop: " + error.text +
           ". Brisko keeps it in memory and uploads it from there.";
}

std::string held_passages_lost_warning(const SpoolError& error) {
    return "Some speech was lost: it can't be saved on this laptop and too much is waiting to "
           "upload: " +
           error.text;
}

namespace {

// Counts only the stream name and WAV bytes, not a record's fixed fields.
std::uint64_t held_size(const SpeechChunk& chunk) { return chunk.stream.size() + chunk.wav.size(); }

}  // namespace

// Drops the oldest held chunks until the total is within the limit. The loop starts after the
// front entry, skips entries that are not chunks, and may drop the chunk just pushed. For example,
// with limit 100 and held chunks of 60 and 30, pushing 40 makes 130; the 30 goes, 100 is not over
// the limit, and 1 is returned.
std::size_t UploadQueue::push_held(SpeechChunk chunk) {
    held_bytes_ += held_size(chunk);
    entries_.emplace_back(std::move(chunk));
    std::size_t dropped = 0;
    for (auto it = entries_.begin() + 1; held_bytes_ > held_limit_ && it != entries_.end();) {
        if (const auto* held = std::get_if<SpeechChunk>(&*it)) {
            held_bytes_ -= held_size(*held);
            it = entries_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

// Must not be called on an empty queue, since front() would then be undefined.
void UploadQueue::pop_front() {
    if (const auto* held = std::get_if<SpeechChunk>(&entries_.front())) {
        held_bytes_ -= held_size(*held);
    }
    entries_.pop_front();
}

}  // namespace brisko
