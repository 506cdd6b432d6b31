/*
 * Checks how settings are parsed, loaded, set aside when damaged, and saved. parse_prefs turns
 * text into an optional Prefs. load_prefs reads prefs.json from a folder; on anything it cannot
 * use it returns Prefs{} and renames the entry to prefs.json.corrupt, or to a time-stamped name
 * when that one is taken. save_prefs writes a fixed layout with owner-only modes. Each test builds
 * entries in a TempDir, calls load or save, then inspects the folder, and same_path is checked on
 * its own as a path comparison.
 */
#include "config/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>

#include "core/core.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brisko {
namespace {

using test::LogCapture;
using test::TempDir;

// A grant with only the required keys; the "grant defaults" case wraps it to show that agent_name
// and avatar_seed fall back to empty strings.
constexpr const char* kGrant = R"({"agent_id":"a1","folder":"/f","kind":"read","granted_at":5})";

// Every case must be rejected by parse_prefs, and once placed on disk must make load_prefs return
// the defaults while the file is moved aside byte for byte.
TEST(Prefs, FaultsGiveTheDefaults) {
    struct Case {
        std::string name;
        std::string text;
    };
    // The bounds are exact: 9223372036854775808 is one past the largest i64 and 4294967296 one
    // past the largest u32, so the first value out of range is refused for granted_at and
    // grants_schema.
    const Case cases[] = {
        {"malformed", "{"},
        {"not an object", "[]"},
        {"trailing text", "{} x"},
        {"two objects", "{}{}"},
        {"duplicate key", R"({"allow_shell":true,"allow_shell":false})"},
        {"duplicate key in a grant",
         R"({"grants":[{"agent_id":"a","agent_id":"b","folder":"/f","kind":"read","granted_at":1}]})"},
        {"wrong type", R"({"allow_shell":"yes"})"},
        {"null where not allowed", R"({"folders":null})"},
        {"empty device id", R"({"device_id":""})"},
        {"bad uuid", R"({"device_id":"1234"})"},
        {"unknown kind",
         R"({"folders":["/a"],"grants":[{"agent_id":"a","folder":"/f","kind":"exec","granted_at":1}]})"},
        {"grant without granted_at",
         R"({"grants":[{"agent_id":"a","folder":"/f","kind":"read"}]})"},
        {"grant without agent", R"({"grants":[{"folder":"/f","kind":"read","granted_at":1}]})"},
        {"fractional granted_at",
         R"({"grants":[{"agent_id":"a","folder":"/f","kind":"read","granted_at":1.5}]})"},
        {"granted_at above i64",
         R"({"grants":[{"agent_id":"a","folder":"/f","kind":"read","granted_at":9223372036854775808}]})"},
        {"schema negative", R"({"grants_schema":-1})"},
        {"schema above u32", R"({"grants_schema":4294967296})"},
        {"invalid utf-8", "{\"folders\":[\"/a\xff\"]}"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_prefs(c.text).has_value()) << c.name;
        // A fresh directory for each case, so a .corrupt file left by one case cannot satisfy the
        // next.
        TempDir dir;
        TempDir::write(dir / "prefs.json", c.text);
        EXPECT_EQ(load_prefs(dir.path()), Prefs{}) << c.name;
        // The damaged file is kept, not silently lost.
        EXPECT_EQ(TempDir::read(dir / "prefs.json.corrupt"), c.text) << c.name;
        // Nothing stays at prefs.json after the rename, so the next save makes a new file instead
        // of overwriting the damaged one.
        EXPECT_FALSE(std::filesystem::exists(dir / "prefs.json")) << c.name;
    }
}

// Something at prefs.json that cannot be read is kept aside like a damaged file, so the next save
// does not replace it with the defaults.
TEST(Prefs, UnreadableFileIsKeptAside) {
    struct Case {
        std::string name;
        // Builds whatever entry should sit at prefs.json inside the given directory.
        std::function<void(const TempDir&)> place;
        bool needs_non_root;
    };
    const Case cases[] = {
        {"a folder in its place",
         [](const TempDir& d) { TempDir::write(d / "prefs.json" / "inside", "mine"); }, false},
        {"a fifo in its place",
         [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "prefs.json").c_str(), 0600), 0); }, false},
        {"a dangling link",
         [](const TempDir& d) {
             // The link points at a file that does not exist, so opening prefs.json fails even
             // though the entry itself is there.
             std::filesystem::create_symlink(d / "elsewhere.json", d / "prefs.json");
         },
         false},
        {"no read permission",
         [](const TempDir& d) {
             // Mode 0200 is write-only, so the file exists but cannot be opened for reading.
             TempDir::write(d / "prefs.json", R"({"allow_shell":true})");
             ::chmod((d / "prefs.json").c_str(), 0200);
         },
         true},
    };
    for (const auto& c : cases) {
        // Root reads any file whatever its mode.
        if (c.needs_non_root && ::geteuid() == 0) continue;
        TempDir dir;
        c.place(dir);
        // Whatever kind of entry blocks the path, the result is the defaults and the entry is
        // renamed.
        EXPECT_EQ(load_prefs(dir.path()), Prefs{}) << c.name;
        // symlink_status looks at the entry itself, so a dangling link left at prefs.json would
        // count as existing here, unlike with plain exists.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "prefs.json")))
            << c.name;
        EXPECT_TRUE(
            std::filesystem::exists(std::filesystem::symlink_status(dir / "prefs.json.corrupt")))
            << c.name;
        // After the set-aside a save must land at prefs.json and load back, which shows the odd
        // entry no longer blocks the path.
        Prefs p;
        p.allow_shell = true;
        save_prefs(p, dir.path());
        EXPECT_EQ(load_prefs(dir.path()), p) << c.name;
    }
    // A folder that was set aside keeps its contents, because it is renamed whole rather than
    // deleted.
    TempDir dir;
    TempDir::write(dir / "prefs.json" / "inside", "mine");
    load_prefs(dir.path());
    EXPECT_EQ(TempDir::read(dir / "prefs.json.corrupt" / "inside"), "mine");
}

// A prefs.json larger than any the program writes is not read whole: set aside as damaged, at
// once and without taking its size in memory, with a warning that says it was too large and how
// large, while one just within the limit still loads.
TEST(Prefs, AFileOverTheSizeLimitIsKeptAsideUnread) {
    const std::string settings = R"({"allow_shell":true})";
    // Pads the valid object with trailing spaces, which the parser accepts, to exactly size bytes;
    // size must be at least settings.size() or the subtraction wraps.
    const auto padded = [&](std::size_t size) {
        return settings + std::string(size - settings.size(), ' ');
    };
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> place;
        bool loads;
        std::string warning;
    };
    // The warning gives the limit as 1 MiB, so one byte over is 1048577 bytes.
    const Case cases[] = {
        {"at the limit", [&](const auto& f) { TempDir::write(f, padded(kMaxPrefsBytes)); }, true,
         ""},
        {"one byte over", [&](const auto& f) { TempDir::write(f, padded(kMaxPrefsBytes + 1)); },
         false,
         "prefs.json was too large to read (1048577 bytes; the most read is 1 MiB); kept it as "
         "prefs.json.corrupt and started with default settings"},
        // Sparse: costs no disk, and read whole it would hold start-up and take 64 MiB.
        {"sparse, far over",
         [&](const auto& f) {
             TempDir::write(f, settings);
             // Grows the file to 64 << 20 = 67108864 bytes without writing them; the size in the
             // warning is taken from the file's metadata, not from reading it.
             std::filesystem::resize_file(f, 64ull << 20);
         },
         false,
         "prefs.json was too large to read (67108864 bytes; the most read is 1 MiB); kept it as "
         "prefs.json.corrupt and started with default settings"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        TempDir dir;
        c.place(dir / "prefs.json");
        // Taken before loading, so the kept file can be shown to keep the same size, moved rather
        // than read and rewritten.
        const auto size = std::filesystem::file_size(dir / "prefs.json");
        Prefs want;
        // The file holds allow_shell true, so a file that loads gives true and one set aside gives
        // the default false.
        want.allow_shell = c.loads;
        EXPECT_EQ(load_prefs(dir.path()), want) << c.name;
        EXPECT_EQ(std::filesystem::exists(dir / "prefs.json"), c.loads) << c.name;
        // At the limit no log line may mention prefs.json; over it there must be exactly one
        // warning.
        const auto warned = log.lines_with("prefs.json");
        if (c.loads) {
            EXPECT_TRUE(warned.empty()) << log.text();
            continue;
        }
        EXPECT_EQ(std::filesystem::file_size(dir / "prefs.json.corrupt"), size) << c.name;
        ASSERT_EQ(warned.size(), 1u) << log.text();
        // ends_with ignores whatever the log line carries before the level and target.
        EXPECT_TRUE(warned[0].ends_with(" WARN brisko_desktop_lib::config: " + c.warning))
            << warned[0];
    }
}

// Each damaged file is kept: the first under the plain name, later ones under a name stamped
// with the time, never over an earlier one.
TEST(Prefs, EveryDamagedFileIsKept) {
    TempDir dir;
    // Four texts, all rejected by the parser; the last gives a number where a bool is expected.
    const std::vector<std::string> damaged = {"{", "[]", "{} x", "{\"allow_shell\":1}"};
    const auto unix_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The stamps in the later names must fall between these two clock readings, in Unix
    // milliseconds.
    const auto before = unix_ms();
    for (const auto& text : damaged) {
        TempDir::write(dir / "prefs.json", text);
        EXPECT_EQ(load_prefs(dir.path()), Prefs{}) << text;
        EXPECT_FALSE(std::filesystem::exists(dir / "prefs.json")) << text;
    }
    const auto after = unix_ms();

    // The first damaged file keeps the plain name, and the later ones must not overwrite it.
    EXPECT_EQ(TempDir::read(dir / "prefs.json.corrupt"), damaged[0]);
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename();
        if (name == "prefs.json.corrupt") continue;
        // prefs.json.corrupt-<unix ms>, with -<n> when two land in the same millisecond.
        std::smatch m;
        // Group 1 is the millisecond stamp; the optional group 2 is the counter added when two
        // names fall in the same millisecond.
        ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(prefs\.json\.corrupt-(\d+)(-\d+)?)")))
            << name;
        const long long ms = std::stoll(m[1]);
        EXPECT_GE(ms, before) << name;
        EXPECT_LE(ms, after) << name;
        kept.push_back(TempDir::read(e.path()));
    }
    // Directory order is unspecified, so both lists are sorted before their contents are compared.
    std::sort(kept.begin(), kept.end());
    // Every text after the first should appear exactly once under a stamped name.
    std::vector<std::string> expected(damaged.begin() + 1, damaged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
}

TEST(Prefs, AcceptedForms) {
    struct Case {
        std::string name;
        std::string text;
        std::function<void(const Prefs&)> check;
    };
    // Whitespace alone counts as an empty settings file and gives the defaults, as does an empty
    // object.
    const Case cases[] = {
        {"whitespace only", " \n\t\r ", [](const Prefs& p) { EXPECT_EQ(p, Prefs{}); }},
        {"empty object", "{}", [](const Prefs& p) { EXPECT_EQ(p, Prefs{}); }},
        {"null device id", R"({"device_id":null})",
         [](const Prefs& p) { EXPECT_FALSE(p.device_id.has_value()); }},
        {"unknown key skipped", R"({"theme":{"a":[1,2,{"b":null}]},"allow_shell":true})",
         [](const Prefs& p) { EXPECT_TRUE(p.allow_shell); }},
        {"uuid forms",
         R"({"device_id":"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}","device_person":"urn:uuid:6ba7b8109dad11d180b400c04fd430c8"})",
         [](const Prefs& p) { EXPECT_FALSE(p.device_person.has_value()); }},
        {"grant defaults", R"({"grants":[)" + std::string(kGrant) + "]}",
         [](const Prefs& p) {
             ASSERT_EQ(p.grants.size(), 1u);
             EXPECT_EQ(p.grants[0].agent_name, "");
             EXPECT_EQ(p.grants[0].avatar_seed, "");
         }},
        {"negative granted_at",
         R"({"grants":[{"agent_id":"a","folder":"/f","kind":"shell","granted_at":-7}]})",
         [](const Prefs& p) { EXPECT_EQ(p.grants.at(0).granted_at, -7); }},
        {"legacy list", R"({"always_agents":["x"]})",
         [](const Prefs& p) { EXPECT_EQ(p.always_agents.size(), 1u); }},
    };
    for (const auto& c : cases) {
        auto p = parse_prefs(c.text);
        // This case pairs a braced device id, which parses, with urn:uuid: followed by an
        // unhyphenated id, so the whole text must be rejected and its check never runs.
        if (c.name == "uuid forms") {
            // "urn:uuid:" takes the hyphenated form only.
            EXPECT_FALSE(p.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(p.has_value()) << c.name;
        c.check(*p);
    }
    // The same braced id together with a bare 32-digit upper-case id is accepted; both become one
    // lower-case hyphenated value, so the two fields compare equal.
    auto upper = parse_prefs(
        R"({"device_id":"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}","device_person":"6BA7B8109DAD11D180B400C04FD430C8"})");
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(upper->device_id->to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(upper->device_person, upper->device_id);
}

// Pins the saved text byte for byte: two-space indent, fixed key order, null for an absent
// device_person, and no newline after the closing brace.
TEST(Prefs, SaveWritesTheExactText) {
    TempDir dir;
    auto data = dir / "data";
    Prefs p;
    p.device_id = Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    p.folders = {"/home/p/Docs", "/tmp/a\"b\\c\x01"};
    p.allow_shell = true;
    p.grants = {Grant{"a1", "Ada", "seed", "/home/p/Docs", GrantKind::write, -3}};
    p.grants_schema = 2;
    // always_agents is read but never written, so it is left out of the file and of the reloaded
    // record.
    p.always_agents = {"never written"};
    save_prefs(p, data);
    EXPECT_EQ(TempDir::read(data / "prefs.json"),
              "{\n"
              "  \"device_id\": \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\n"
              "  \"device_person\": null,\n"
              "  \"folders\": [\n"
              "    \"/home/p/Docs\",\n"
              "    \"/tmp/a\\\"b\\\\c\\u0001\"\n"
              "  ],\n"
              "  \"allow_shell\": true,\n"
              "  \"grants\": [\n"
              "    {\n"
              "      \"agent_id\": \"a1\",\n"
              "      \"agent_name\": \"Ada\",\n"
              "      \"avatar_seed\": \"seed\",\n"
              "      \"folder\": \"/home/p/Docs\",\n"
              "      \"kind\": \"write\",\n"
              "      \"granted_at\": -3\n"
              "    }\n"
              "  ],\n"
              "  \"grants_schema\": 2,\n"
              "  \"meeting_explainer_seen\": false\n"
              "}");
    // The temporary file used for the write must be gone once the save returns.
    EXPECT_FALSE(std::filesystem::exists(data / "prefs.json.tmp"));
    struct stat st{};
    ASSERT_EQ(::stat((data / "prefs.json").c_str(), &st), 0);
    // The file is readable and writable only by its owner, and the data directory the save created
    // is owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Reading back gives the same record, without the legacy list.
    Prefs expected = p;
    expected.always_agents.clear();
    EXPECT_EQ(load_prefs(data), expected);

    // An empty record writes its arrays inline as [] and still ends with the closing brace.
    Prefs empty;
    save_prefs(empty, data);
    auto text = TempDir::read(data / "prefs.json");
    EXPECT_NE(text.find("\"folders\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"grants\": [],"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

// A prefs.json.tmp that links to another file must not lead the save to write into that file.
TEST(Prefs, SaveNeverWritesThroughALink) {
    TempDir dir;
    TempDir::write(dir / "victim", "untouched");
    std::filesystem::create_symlink(dir / "victim", dir / "prefs.json.tmp");
    save_prefs(Prefs{}, dir.path());
    EXPECT_EQ(TempDir::read(dir / "victim"), "untouched");
}

// same_path compares component by component. Repeated slashes, a trailing slash and a . in the
// middle or after the root drop out, but a leading . on a relative path stays, .. is not resolved,
// case matters, and absolute never equals relative. So /a//b equals /a/b, /a/x/../b does not, and
// an empty path equals neither / nor a single dot.
TEST(SamePath, ComponentComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true},
        {"/a/b/", "/a/b", true},
        {"/a//b", "/a/b", true},
        {"/a/./b", "/a/b", true},
        {"/a/x/../b", "/a/b", false},
        {"./a", "a", false},
        {"/a", "a", false},
        {"/A/b", "/a/b", false},
        {"a/./b", "a/b", true},
        {"/", "//", true},
        {"/", "", false},
        {"/.", "/", true},
        {"", ".", false},
        {"//a", "/a", true},
        {"./", ".", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace brisko
