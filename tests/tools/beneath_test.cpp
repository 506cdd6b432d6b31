// Opening below a granted folder by descriptors: where links met on the way may lead, with the
// kernel's openat2 and with the component walk older kernels get.
#include "tools/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "tool_fixture.h"

namespace brisko::tools::testing {
namespace {

class BeneathTest : public ToolTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        beneath::use_openat2(GetParam());
        g_ = dir("g");
        h_ = dir("h");
        write_file(g_ / "a.txt", "a");
        write_file(g_ / "sub" / "x", "x");
        write_file(h_ / "y", "y");
        write_file(root_ / "out" / "secret", "secret");
        const std::vector<std::pair<std::string, fs::path>> links = {
            {"inlink", g_ / "a.txt"},
            {"rel-link", "sub/x"},
            {"sub/up", "../a.txt"},
            {"dirlink", "sub"},
            {"to-h", h_},
            {"escape", root_ / "out"},
            {"dotdot", "../../.."},
            {"loop", "loop"},
            {"chain", "inlink"},
            {"sub/way-out", "../../out/secret"},
        };
        for (const auto& [name, target] : links) fs::create_symlink(target, g_ / name);
    }
    void TearDown() override {
        beneath::use_openat2(true);
        ToolTest::TearDown();
    }
    fs::path g_;
    fs::path h_;
};

std::string content_of(int fd) {
    char buf[64];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

TEST_P(BeneathTest, LinksAreFollowedOnlyIntoGrantedFolders) {
    struct Case {
        std::string path;  // below the root of the test
        std::string want;  // the real path reached, below the root; or "outside", or an errno
        std::string content = {};
    };
    const std::vector<Case> cases = {
        {"g/a.txt", "g/a.txt", "a"},
        {"g/sub/x", "g/sub/x", "x"},
        {"g", "g"},
        {"g/inlink", "g/a.txt", "a"},
        {"g/chain", "g/a.txt", "a"},
        {"g/rel-link", "g/sub/x", "x"},
        {"g/sub/up", "g/a.txt", "a"},
        {"g/dirlink/x", "g/sub/x", "x"},
        {"g/dirlink", "g/sub"},
        // Into another granted folder is still inside the grants.
        {"g/to-h/y", "h/y", "y"},
        {"g/escape/secret", "outside"},
        {"g/escape", "outside"},
        {"g/sub/way-out", "outside"},
        {"g/dotdot/etc", "outside"},
        {"g/../out/secret", "outside"},
        {"out/secret", "outside"},
        {"g/loop", std::to_string(ELOOP)},
        {"g/missing", std::to_string(ENOENT)},
        {"g/a.txt/x", std::to_string(ENOTDIR)},
    };
    for (const auto& c : cases) {
        const std::string path = (root_ / c.path).native();
        const auto got = beneath::open({g_, h_}, path, O_RDONLY);
        if (c.want == "outside") {
            ASSERT_FALSE(got) << c.path << " reached " << got->path;
            EXPECT_TRUE(got.error().outside) << c.path << ": errno " << got.error().err;
        } else if (std::isdigit(static_cast<unsigned char>(c.want[0]))) {
            ASSERT_FALSE(got) << c.path << " reached " << got->path;
            EXPECT_FALSE(got.error().outside) << c.path;
            EXPECT_EQ(std::to_string(got.error().err), c.want) << c.path;
        } else {
            ASSERT_TRUE(got) << c.path << ": outside " << got.error().outside << ", errno "
                             << got.error().err;
            EXPECT_EQ(got->path, (root_ / c.want).native()) << c.path;
            if (!c.content.empty()) {
                EXPECT_EQ(content_of(got->fd.get()), c.content) << c.path;
            }
        }
    }
}

TEST_P(BeneathTest, LastComponentFlags) {
    // O_PATH ends on the file a link names, never on the link itself.
    const auto via_link = beneath::open({g_}, (g_ / "inlink").native(), O_PATH);
    ASSERT_TRUE(via_link);
    struct stat st{};
    ASSERT_EQ(::fstat(via_link->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A folder asked for and a file found.
    const auto not_dir = beneath::open({g_}, (g_ / "a.txt").native(), O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().err, ENOTDIR);

    // A pipe opened without reading blocks nothing.
    ASSERT_EQ(::mkfifo((g_ / "pipe").c_str(), 0600), 0);
    const auto pipe = beneath::open({g_}, (g_ / "pipe").native(), O_PATH);
    ASSERT_TRUE(pipe);
    ASSERT_EQ(::fstat(pipe->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_P(BeneathTest, GrantedFolderIsOpenedWithoutFollowingLinks) {
    fs::create_symlink(g_, root_ / "g-link");
    const auto direct = beneath::open_folder(g_.native());
    ASSERT_TRUE(direct);
    struct stat st{};
    ASSERT_EQ(::fstat(direct->get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Granted folders are real paths: a link on the way means the tree changed.
    EXPECT_EQ(beneath::open_folder((root_ / "g-link").native()).error(), ELOOP);
    EXPECT_EQ(beneath::open_folder((g_ / "a.txt").native()).error(), ENOTDIR);
    EXPECT_EQ(beneath::open_folder((root_ / "none").native()).error(), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Kernel, BeneathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace brisko::tools::testing
