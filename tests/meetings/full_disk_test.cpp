// A passage meeting on spoken files whose app data lives on a small tmpfs that fills up
// mid-meeting and is freed again later: while online the service still gets every passage of
// both streams, each stream's in order, and the meeting ends; the person sees the disk's warning
// (nothing about being offline) while the disk is full, and it goes once storing works again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "meetings/session.h"
#include "meetings_env.h"
#include "spoken_files.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
namespace ma = meeting_audio;
using fake::FakeService;
using fake::Reply;
using nlohmann::json;

constexpr double kSpeed = 20;  // the clock's speed, and the files' pace
constexpr int kMeetingSeconds = 120;
constexpr int kEverySeconds = 10;  // one sentence per stream in each such stretch
constexpr std::uint64_t kFreedAfterMs = 60'000;

// A small tmpfs of the test's own, gone with it. Mounting needs root (or the capability); the
// test says why it is skipped otherwise.
class SmallTmpfs {
  public:
    explicit SmallTmpfs(fs::path at) : at_(std::move(at)) {
        fs::create_directories(at_);
        if (::geteuid() != 0) {
            skip_ = "mounting a tmpfs needs root; running as uid " + std::to_string(::geteuid());
            return;
        }
        if (::mount("brisko-test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=2m,mode=0700") != 0) {
            skip_ = std::string("couldn't mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        fs::create_directory(at_ / "pinned");
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    const std::string& skip_reason() const { return skip_; }
    const fs::path& path() const { return at_; }

    // Fills the file system and keeps it full: the spool's files stored so far get a second
    // name, so the uploader deleting them frees nothing. Called again, it catches what came
    // since.
    bool keep_full(const fs::path& spool_root) {
        if (!fill()) return false;
        std::error_code ec;
        for (const auto& session : fs::directory_iterator(spool_root, ec)) {
            for (const auto& f : fs::directory_iterator(session.path(), ec)) {
                const auto pin =
                    at_ / "pinned" /
                    (session.path().filename().string() + "-" + f.path().filename().string());
                ::link(f.path().c_str(), pin.c_str());
            }
        }
        return fill();
    }
    void free_up() {
        fs::remove(at_ / "filler");
        for (const auto& f : fs::directory_iterator(at_ / "pinned")) fs::remove(f.path());
    }

  private:
    // Writes a file until the file system says it is full.
    bool fill() {
        const auto filler = at_ / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(16 * 1024, 'x');
        int err = 0;
        while (true) {
            const auto n = ::write(fd, block.data(), block.size());
            if (n < 0) {
                err = errno;
                break;
            }
        }
        ::close(fd);
        return err == ENOSPC;
    }

    fs::path at_;
    std::string skip_;
    bool mounted_ = false;
};

TEST(FullDisk, AMeetingOnlineLosesNoPassageWhileItsDiskIsFullAndSaysSo) {
    MeetingsEnv env(CoreEnvOptions{.speed = kSpeed});
    SmallTmpfs disk(env.dir.path() / "small-disk");
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    env.sign_in_for_meetings();
    env.core->data_dir = disk.path();
    CaptureSetup capture;
    ASSERT_NO_FATAL_FAILURE(
        paced_meeting(env.dir.path(), kEverySeconds, kMeetingSeconds, kSpeed, capture));

    // The disk fills when the first passage reaches the service, stays full, and is freed once
    // the meeting is a minute in; the service takes every passage throughout.
    std::mutex mutex;
    std::vector<std::map<std::string, std::string>> taken;
    bool filled = false;
    bool freed = false;
    bool ended = false;
    env.svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request& r) {
        if (!r.path.ends_with("/chunks") && !r.path.ends_with("/end"))
            return Reply::json(201, json::object());
        std::lock_guard g(mutex);
        if (r.path.ends_with("/end")) {
            ended = true;
            return Reply::json(200, {{"status", "processing"}});
        }
        const auto q = r.params();
        if (!freed && std::stoull(q.at("start_ms")) >= kFreedAfterMs) {
            disk.free_up();
            freed = true;
        } else if (!freed) {
            filled = disk.keep_full(disk.path() / "meeting-spool") || filled;
        }
        taken.push_back(q);
        return Reply::json(201, json::object());
    });

    // The files end after two minutes, and with them the meeting.
    auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
    ASSERT_EQ(task.wait_for(120s), std::future_status::ready);
    std::lock_guard g(mutex);
    EXPECT_TRUE(filled) << "the disk was never filled";
    EXPECT_TRUE(freed) << "the disk was never freed";
    EXPECT_TRUE(ended);
    EXPECT_EQ(env.m->data.lock()->error, std::nullopt);

    // Nothing lost: each stream's passages arrived numbered from 0 without a gap, through to the
    // end of its file.
    ASSERT_NO_FATAL_FAILURE(expect_every_passage(taken, kEverySeconds, kMeetingSeconds));

    // What the person saw: the disk's own trouble while it was full, never a word of being
    // offline, and no warning left once storing worked again.
    std::vector<std::string> shown;
    json last;
    for (const auto& e : env.shell.events("meeting-changed")) {
        const json state = json::parse(e);
        if (state["session"].is_object()) last = state;
        if (state["warning"].is_string()) shown.push_back(state["warning"]);
    }
    ASSERT_FALSE(shown.empty()) << "no warning while the disk was full";
    for (const auto& w : shown) {
        EXPECT_EQ(w.find("offline"), std::string::npos) << w;
        EXPECT_EQ(w,
                  "Speech can't be saved on this laptop: No space left on device (os error "
                  "28). Brisko keeps it in memory and uploads it from there.");
    }
    ASSERT_TRUE(last.is_object());
    EXPECT_TRUE(last["warning"].is_null()) << last.dump();
    EXPECT_FALSE(fs::exists(disk.path() / "meeting-spool") &&
                 !fs::is_empty(disk.path() / "meeting-spool"))
        << "the meeting's spool folder is still there";
}

}  // namespace
}  // namespace brisko::test
