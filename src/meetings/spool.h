// The offline spool: speech passages sealed with AES-256-GCM into a private folder per meeting,
// kept until the service has them. The key lives only in this process's memory, so files left
// behind by a crash can never be opened; set-up deletes them at the next start with
// delete_spool_leftovers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types.h"

namespace brisko {

// One WAV passage of one stream.
struct SpeechChunk {
    std::string stream;  // "me" or "them"
    std::uint32_t seq = 0;
    std::uint64_t start_ms = 0;
    std::string wav;
    bool operator==(const SpeechChunk&) const = default;
};

struct SpoolError {
    enum class Kind { Full, Io, Crypto };
    Kind kind = Kind::Io;
    std::string text;  // the system's text for Io; the kind's own text otherwise

    static SpoolError full();
    static SpoolError io(int err);
    static SpoolError crypto();
};

inline constexpr std::uint64_t kSpoolCap = 2'147'483'648;  // bytes on disk per meeting
inline constexpr std::size_t kSpoolTagBytes = 16;
// Passages the disk could not take wait in memory up to this many bytes per meeting.
inline constexpr std::uint64_t kHeldLimit = 64ull * 1024 * 1024;

// Creates the folder and its missing parents with mode 0700, then sets it to 0700 (an existing
// folder may have been made wider).
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

std::string uuid_hex(const std::array<std::uint8_t, 16>& id);

// Where the spool keeps its session folders, in the app data folder.
std::filesystem::path meeting_spool_dir(const std::filesystem::path& data_dir);

std::filesystem::path spool_chunk_path(const std::filesystem::path& folder, std::uint64_t number);

// The record before sealing; the stream name is cut to 255 bytes.
std::string spool_record(const SpeechChunk& chunk);
// Nullopt when the record is malformed (short, or a stream name that is not UTF-8).
std::optional<SpeechChunk> parse_spool_record(std::string_view record);

class OfflineSpool {
  public:
    // Makes the session folder under `root` ("session-{now_ms}-{id}") and a fresh key. The id is
    // the meeting's, so a start after a crash knows which meeting the leftover folder belonged
    // to; a random one without it.
    static std::expected<OfflineSpool, std::string> prepare(
        const std::filesystem::path& root, std::uint64_t now_ms,
        std::optional<std::array<std::uint8_t, 16>> id = std::nullopt);

    OfflineSpool(OfflineSpool&& other) noexcept;
    OfflineSpool& operator=(OfflineSpool&& other) noexcept;
    OfflineSpool(const OfflineSpool&) = delete;
    OfflineSpool& operator=(const OfflineSpool&) = delete;
    // Wipes the key and deletes the session folder with whatever is still in it.
    ~OfflineSpool();

    // Seals and stores one passage; its spool number on success. Every attempt that gets as
    // far as sealing uses up a number, so a key and nonce pair is never used twice even when a
    // write failed half-way.
    std::expected<std::uint64_t, SpoolError> put(const SpeechChunk& chunk);
    std::expected<SpeechChunk, SpoolError> read(std::uint64_t number) const;
    // Deletes the file (ignoring failure) and forgets its size.
    void remove(std::uint64_t number);

    const std::filesystem::path& folder() const { return folder_; }
    std::uint64_t next() const { return next_; }
    std::uint64_t total() const { return total_; }
    const std::map<std::uint64_t, std::uint64_t>& index() const { return index_; }

    // For tests: the key (to open files by hand) and a different cap or starting total.
    const std::array<std::uint8_t, 32>& key_for_tests() const { return key_; }
    void set_cap_for_tests(std::uint64_t cap) { cap_ = cap; }
    void set_total_for_tests(std::uint64_t total) { total_ = total; }

  private:
    OfflineSpool() = default;
    void release();

    std::filesystem::path folder_;
    std::array<std::uint8_t, 32> key_{};
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::uint64_t> index_;
    std::uint64_t total_ = 0;
    std::uint64_t cap_ = kSpoolCap;
};

// A call whose session folder a run cut short left behind.
struct InterruptedCall {
    std::int64_t number = 0;  // from the folder's name: Unix milliseconds
    std::uint64_t chunks = 0;
    std::optional<std::int64_t> latest_mtime_ns;  // latest chunk modification time
};

// The meetings of the session folders in the spool root (each named by its meeting), in the
// order listed; folders of another shape are left out.
std::vector<Uuid> spool_leftover_meetings(const std::filesystem::path& spool_root);
// Deletes everything in the spool root; returns the calls that had left audio behind, sorted.
std::vector<InterruptedCall> delete_spool_leftovers(const std::filesystem::path& spool_root);

// What to show after a failed put: the warning the first time in a run of failures, nothing
// after that. `warned` is the uploader's flag; a stored passage clears it. Only a full store
// loses the passage; any other failure is the disk's, and the passage waits in memory.
std::optional<std::string> spool_failure_warning(const SpoolError& error, bool& warned);
// What to show once passages held in memory had to be dropped while the disk still fails.
std::string held_passages_lost_warning(const SpoolError& error);

// What waits for upload, oldest first, in one order: passages sealed in the spool (by number)
// and passages the disk could not take, held in memory. The uploader only ever takes the front.
class UploadQueue {
  public:
    using Entry = std::variant<std::uint64_t, SpeechChunk>;

    explicit UploadQueue(std::uint64_t held_limit = kHeldLimit) : held_limit_(held_limit) {}

    void push_stored(std::uint64_t number) { entries_.emplace_back(number); }
    // Holds the passage. Past the limit the oldest held passages behind the front are dropped
    // (the front may be on its way to the service); returns how many were.
    std::size_t push_held(SpeechChunk chunk);
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const Entry& front() const { return entries_.front(); }
    void pop_front();
    std::uint64_t held_bytes() const { return held_bytes_; }

  private:
    std::deque<Entry> entries_;
    std::uint64_t held_bytes_ = 0;
    std::uint64_t held_limit_;
};

}  // namespace brisko
