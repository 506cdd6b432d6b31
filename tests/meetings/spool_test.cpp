// The sealed spool on a real file system: the bytes on disk opened by hand with the known key,
// files moved or cut refused as a decryption error, modes, O_EXCL, the cap and its one warning.
#include "meetings/spool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brisko::OfflineSpool;
using brisko::SpeechChunk;
using brisko::SpoolError;

// Fixture giving each test a fresh temporary folder. prepare() makes a spool under
// dir_/meeting-spool with the fixed time 1700000000123, which is why the tests below look for
// names starting "session-1700000000123-".
class SpoolTest : public ::testing::Test {
  protected:
    // An empty path would make dir_ / "meeting-spool" relative to the working directory, so the
    // tests stop here rather than write there.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    OfflineSpool prepare() {
        auto spool = OfflineSpool::prepare(dir_ / "meeting-spool", 1700000000123);
        EXPECT_TRUE(spool) << spool.error();
        return std::move(*spool);
    }

    // tmp_ must stay declared before dir_: members are built in declaration order, and dir_ reads
    // tmp_.path().
    brisko::test::TempDir tmp_{"spool"};
    fs::path dir_ = tmp_.path();
};

// Reads the whole file as raw bytes; a missing file gives an empty string, because the failed
// stream's iterator equals the end iterator at once.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Truncates and writes raw bytes; the spoil cases use it to replace or shorten sealed files.
void spit(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}
// lstat reports on a symlink itself rather than its target, and 07777 keeps the permission,
// setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// AES-256-GCM open written out here from the documented layout, independent of the spool code.
std::string open_by_hand(const std::array<std::uint8_t, 32>& key, std::uint64_t number,
                         const std::string& file) {
    // The number goes in big-endian as the 8 bytes of AAD and as the last 8 of the 12-byte nonce,
    // after 4 zero bytes. Number 1 gives AAD 00…01 and nonce 00 00 00 00 00…01, so a file opened
    // under another number fails its tag check.
    unsigned char nonce[12] = {};
    unsigned char aad[8];
    for (int i = 0; i < 8; ++i) {
        aad[i] = static_cast<unsigned char>(number >> (8 * (7 - i)));
        nonce[4 + i] = aad[i];
    }
    // The layout is ciphertext then a 16-byte tag, with no stored nonce, so the file must be at
    // least 16 bytes. GCM ciphertext is as long as the plaintext, so out has body bytes.
    const std::size_t body = file.size() - 16;
    std::string out(body, '\0');
    std::string tag = file.substr(body);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // A null output buffer in the first update feeds the AAD. The tag must be set before Final,
    // and only Final checks it.
    bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, aad, 8) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(file.data()),
                          static_cast<int>(body)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

TEST_F(SpoolTest, StoresSealedRecordsThatOpenWithTheKnownKey) {
    auto spool = prepare();
    const auto name = spool.folder().filename().string();
    EXPECT_TRUE(name.starts_with("session-1700000000123-")) << name;
    EXPECT_EQ(name.size(), std::string("session-1700000000123-").size() + 32);
    EXPECT_EQ(mode_of(dir_ / "meeting-spool"), 0700u);
    EXPECT_EQ(mode_of(spool.folder()), 0700u);

    const SpeechChunk first{.stream = "me", .seq = 3, .start_ms = 950, .wav = "RIFF....WAVE"};
    ASSERT_EQ(spool.put(first), 0u);
    const auto path = spool.folder() / "0000000000.chunk";
    EXPECT_EQ(mode_of(path), 0600u);
    const std::string file = slurp(path);
    // n, "me", seq 3 LE, start_ms 950 LE, the WAV bytes; then the tag; no nonce stored.
    const std::string record =
        std::string("\x02me\x03\x00\x00\x00\xb6\x03\x00\x00\x00\x00\x00\x00", 15) + first.wav;
    // 15 header bytes plus the 12-byte WAV plus the 16-byte tag gives 43. The 950 appears above as
    // b6 03 because 950 is 0x03b6, stored low byte first.
    ASSERT_EQ(file.size(), record.size() + 16);
    EXPECT_EQ(open_by_hand(spool.key_for_tests(), 0, file), record);
    // The total counts bytes on disk, tag included, and remove() subtracts them again.
    EXPECT_EQ(spool.total(), record.size() + 16);

    EXPECT_EQ(spool.read(0), first);
    spool.remove(0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(spool.total(), 0u);
    const SpeechChunk second{.stream = "them", .seq = 0, .start_ms = 0, .wav = ""};
    // Numbers are not reused after a remove: the next record gets 1 even though 0 is gone.
    ASSERT_EQ(spool.put(second), 1u);
    // "them" with an empty WAV seals a 17-byte record: the length 4, the name, then 4 + 8 zero
    // bytes for seq and start_ms.
    EXPECT_EQ(open_by_hand(spool.key_for_tests(), 1, slurp(spool.folder() / "0000000001.chunk")),
              std::string("\x04them", 5) + std::string(12, '\0'));
    EXPECT_EQ(spool.read(1), second);
}

// The name length is one byte, so 255 is the longest name that round-trips. A 300-byte name comes
// back cut to 255, with the rest of the record intact.
TEST_F(SpoolTest, RecordsRoundTripAndCutLongStreamNames) {
    const std::vector<SpeechChunk> cases = {
        {.stream = "", .seq = 0, .start_ms = 0, .wav = ""},
        {.stream = "them", .seq = 0xffffffff, .start_ms = 0xffffffffffffffff, .wav = "x"},
        {.stream = std::string(255, 'a'), .seq = 1, .start_ms = 2, .wav = std::string(4096, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brisko::parse_spool_record(brisko::spool_record(c)), c);
    }
    const SpeechChunk long_name{
        .stream = std::string(300, 'b'), .seq = 1, .start_ms = 2, .wav = "w"};
    auto parsed = brisko::parse_spool_record(brisko::spool_record(long_name));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stream, std::string(255, 'b'));
    EXPECT_EQ(parsed->wav, "w");
    // Malformed records: empty, shorter than the name says, a name that is not UTF-8.
    for (const std::string& bad : {std::string(), std::string("\x05me", 3),
                                   std::string("\x01\xff", 2) + std::string(12, '\0')}) {
        // The three records are refused for different reasons. The first is empty. The second has
        // length 5 but only 2 name bytes. The third has a whole 13-byte header but its one-byte
        // name 0xff is not UTF-8.
        EXPECT_FALSE(brisko::parse_spool_record(bad));
    }
}

// Each case spoils file 0 on a fresh spool holding records 0 and 1, then expects file 0 to be
// refused as Crypto while file 1 still opens.
TEST_F(SpoolTest, SpoiledFilesAreRefusedAsADecryptionError) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> spoil;  // (file 0, file 1)
    };
    const std::vector<Case> cases = {
        {"swapped with the other number's file",
         [](const fs::path& a, const fs::path& b) { spit(a, slurp(b)); }},
        {"cut by one byte",
         [](const fs::path& a, const fs::path&) {
             auto s = slurp(a);
             spit(a, s.substr(0, s.size() - 1));
         }},
        {"shorter than a tag", [](const fs::path& a, const fs::path&) { spit(a, "short"); }},
        {"one bit flipped",
         [](const fs::path& a, const fs::path&) {
             auto s = slurp(a);
             // A flipped bit in the ciphertext leaves the length right but fails the tag check.
             s[3] ^= 1;
             spit(a, s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spool = prepare();
        ASSERT_TRUE(spool.put({.stream = "me", .seq = 0, .start_ms = 10, .wav = "aaaa"}));
        ASSERT_TRUE(spool.put({.stream = "me", .seq = 1, .start_ms = 20, .wav = "bbbb"}));
        c.spoil(brisko::spool_chunk_path(spool.folder(), 0),
                brisko::spool_chunk_path(spool.folder(), 1));
        auto read = spool.read(0);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, SpoolError::Kind::Crypto);
        EXPECT_EQ(read.error().text, "the stored audio couldn't be decrypted");
        // Only file 0 is written by any spoil; the swap case reads file 1 but leaves it as it was.
        EXPECT_TRUE(spool.read(1)) << "the other record is untouched";
    }
}

TEST_F(SpoolTest, AFileAlreadyAtTheNameIsNotOverwrittenAndUsesUpTheNumber) {
    auto spool = prepare();
    const auto taken = brisko::spool_chunk_path(spool.folder(), 0);
    // A dangling symlink sits where chunk 0 goes. Exclusive create fails on any existing path, a
    // symlink included, without following it, so the target is never made.
    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), taken.c_str()), 0);
    auto put = spool.put({.stream = "me", .seq = 0, .start_ms = 0, .wav = "w"});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, SpoolError::Kind::Io);
    EXPECT_EQ(put.error().text, "File exists (os error 17)");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere")) << "the link was not followed";
    EXPECT_TRUE(fs::is_symlink(taken)) << "the file that was there is left alone";
    // The failed put adds nothing to the total.
    EXPECT_EQ(spool.total(), 0u);
    // The failed attempt used number 0 up, so its key and nonce are never used again.
    EXPECT_EQ(spool.put({.stream = "me", .seq = 1, .start_ms = 0, .wav = "w"}), 1u);
}

TEST_F(SpoolTest, TheCapRefusesAsFullAndWarnsOncePerRunOfFailures) {
    auto spool = prepare();
    // The 648 bytes left put the cap at 2,147,483,648. A 700-byte record needs 716 with its tag,
    // so every try is Full.
    spool.set_total_for_tests(2'147'483'000);
    // A 700-byte record: 13 fixed bytes, "me", 685 bytes of WAV.
    const SpeechChunk big{.stream = "me", .seq = 0, .start_ms = 0, .wav = std::string(685, 'w')};
    // The 13 fixed bytes are 1 for the name length, 4 for seq and 8 for start_ms.
    ASSERT_EQ(brisko::spool_record(big).size(), 700u);
    // spool_failure_warning gives text only while the flag is false and then sets it, so three
    // Full failures show one warning.
    bool warned = false;
    std::vector<std::string> shown;
    for (int i = 0; i < 3; ++i) {
        auto put = spool.put(big);
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().kind, SpoolError::Kind::Full);
        if (auto w = brisko::spool_failure_warning(put.error(), warned)) shown.push_back(*w);
    }
    EXPECT_EQ(shown, std::vector<std::string>{
                         "Brisko has been offline for hours and its 2 GB offline store is full, "
                         "so new speech is skipped until uploads get through."});
    // A Full refusal uses up no number, unlike the I/O failure in the symlink test.
    EXPECT_EQ(spool.next(), 0u) << "a full store seals nothing";
    // A record that still fits (115 + 16 of the 648 bytes left) is stored.
    ASSERT_TRUE(spool.put({.stream = "me", .seq = 1, .start_ms = 0, .wav = std::string(100, 'w')}));
    warned = false;  // the uploader clears the flag after a stored passage
    // Any other failure is the disk's, whether the laptop is online or not: the passage waits in
    // memory.
    EXPECT_EQ(brisko::spool_failure_warning(SpoolError::io(28), warned),
              "Speech can't be saved on this laptop: No space left on device (os error 28). "
              "Brisko keeps it in memory and uploads it from there.");
    // The flag set by the call above silences the same failure.
    EXPECT_EQ(brisko::spool_failure_warning(SpoolError::io(28), warned), std::nullopt);
    // This warning takes no flag, so it is given on every call.
    EXPECT_EQ(brisko::held_passages_lost_warning(SpoolError::io(28)),
              "Some speech was lost: it can't be saved on this laptop and too much is waiting to "
              "upload: No space left on device (os error 28)");
}

// A given 16-byte meeting id names the folder by its lowercase hex. The bytes a0 to af give the
// name checked below.
TEST_F(SpoolTest, TheSessionFolderIsNamedByTheMeetingWhenOneIsGiven) {
    std::array<std::uint8_t, 16> meeting{};
    for (std::uint8_t i = 0; i < 16; ++i) meeting[i] = static_cast<std::uint8_t>(0xa0 + i);
    auto named = OfflineSpool::prepare(dir_ / "meeting-spool", 1700000000123, meeting);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->folder().filename(), "session-1700000000123-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(mode_of(named->folder()), 0700u);
    // Without a meeting the name still has the same shape, with a random version 4 id.
    auto random = prepare();
    const auto name = random.folder().filename().string();
    ASSERT_EQ(name.size(), std::string("session-1700000000123-").size() + 32);
    EXPECT_TRUE(name.starts_with("session-1700000000123-"));
    // 22 is the prefix length (8 + 13 + 1), so index 34 is the 13th hex digit. That digit is the
    // high nibble of byte 6, a UUID's version nibble.
    EXPECT_EQ(name[22 + 12], '4');
}

// Passages the disk could not take wait in memory in their turn between sealed ones; past the
// limit the oldest held ones go, never the front, which may be on its way to the service.
TEST(UploadQueueOrder, HeldPassagesKeepTheirTurnAndTheOldestGoPastTheLimit) {
    using brisko::UploadQueue;
    const auto held = [](std::uint32_t seq) {
        return SpeechChunk{.stream = "me", .seq = seq, .start_ms = 0, .wav = std::string(8, 'w')};
    };
    // Each held passage counts its stream name and WAV: 10 bytes.
    struct Case {
        std::string name;
        std::uint64_t limit;
        std::vector<std::string> pushes;  // "s<n>": sealed number n; "h<n>": held passage seq n
        std::vector<std::string> order;
        std::size_t dropped;
    };
    // A limit of 20 holds two 10-byte passages. Going past it drops the oldest held passage that
    // is not the front, which may be the one just pushed. In the last case, h1 and then h2 each
    // go, giving 2 dropped.
    const std::vector<Case> cases = {
        {"sealed and held interleave in arrival order",
         100,
         {"s0", "h1", "s2", "h3", "s4"},
         {"s0", "h1", "s2", "h3", "s4"},
         0},
        {"past the limit the oldest held passage goes",
         20,
         {"s0", "h1", "h2", "h3"},
         {"s0", "h2", "h3"},
         1},
        {"a held front stays; the next oldest goes", 20, {"h0", "h1", "h2"}, {"h0", "h2"}, 1},
        {"sealed passages are never dropped",
         20,
         {"h0", "s1", "h2", "s3", "h4"},
         {"h0", "s1", "s3", "h4"},
         1},
        {"a limit below one passage keeps only the front", 10, {"h0", "h1", "h2"}, {"h0"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a new queue, so held bytes and order never carry over between cases.
        UploadQueue queue(c.limit);
        std::size_t dropped = 0;
        for (const auto& p : c.pushes) {
            const auto n = static_cast<std::uint32_t>(std::stoul(p.substr(1)));
            if (p[0] == 's') {
                queue.push_stored(n);
            } else {
                // push_held returns how many held passages it dropped to get back under the limit.
                dropped += queue.push_held(held(n));
            }
        }
        EXPECT_EQ(dropped, c.dropped);
        std::vector<std::string> order;
        // The front is either a sealed number (uint64_t) or a held SpeechChunk. Popping everything
        // must bring held_bytes back to 0.
        while (!queue.empty()) {
            const auto& front = queue.front();
            if (const auto* n = std::get_if<std::uint64_t>(&front)) {
                order.push_back("s" + std::to_string(*n));
            } else {
                order.push_back("h" + std::to_string(std::get<SpeechChunk>(front).seq));
            }
            queue.pop_front();
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(queue.held_bytes(), 0u);
    }
}

// When the scope ends, the moved-to spool's destructor deletes the session folder. The move itself
// must not, and the parent meeting-spool folder stays.
TEST_F(SpoolTest, GivingUpTheSpoolDeletesItsFolder) {
    fs::path folder;
    {
        auto spool = prepare();
        folder = spool.folder();
        ASSERT_TRUE(spool.put({.stream = "me", .seq = 0, .start_ms = 0, .wav = "w"}));
        OfflineSpool moved = std::move(spool);
        EXPECT_TRUE(fs::exists(folder)) << "a move keeps the folder";
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(dir_ / "meeting-spool"));
}

TEST_F(SpoolTest, PreparingFailsWithTheSystemsText) {
    spit(dir_ / "file", "not a folder");
    // A path part that is a regular file makes creating the folders fail with the system's ENOTDIR
    // text, returned as a plain string.
    auto spool = OfflineSpool::prepare(dir_ / "file" / "meeting-spool", 1);
    ASSERT_FALSE(spool);
    EXPECT_EQ(spool.error(), "Not a directory (os error 20)");
}

TEST(SpoolNames, UuidHexAndChunkPaths) {
    std::array<std::uint8_t, 16> id{};
    // i * 17 gives the bytes 0x00, 0x11 … 0xff, shown as lowercase hex.
    for (std::uint8_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(brisko::uuid_hex(id), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(brisko::spool_chunk_path("/s", 0), fs::path("/s/0000000000.chunk"));
    // Chunk names are padded to ten digits, and 2^32 still fits in ten.
    EXPECT_EQ(brisko::spool_chunk_path("/s", 4294967296), fs::path("/s/4294967296.chunk"));
}

}  // namespace
