// add_folder through a scripted folder dialog: the picker's start, the checks in their order with
// their refusal texts, and what a grant changes.
#include <sys/stat.h>

#include "commands_env.h"
#include "config/prefs.h"

namespace brisko::test {
namespace {

// The refusal text shared by the home, link-to-home and root cases below.
const std::string kTooWide =
    "pick a specific folder (like Documents/Projects), not your whole home folder or disk";

// Builds a throwaway home with Documents/Projects, a plain file, a link to Projects inside home
// and a link to home outside it. It then points HOME there and records every message sent over the
// bridge.
struct FolderEnv : CommandsEnv {
    FolderEnv() {
        home = dir.path() / "home";
        std::filesystem::create_directories(home / "Documents" / "Projects");
        TempDir::write(home / "notes.txt", "x");
        // Lets a test pick Projects a second time under another path, so a grant must resolve
        // links before it compares folders.
        std::filesystem::create_directory_symlink(home / "Documents" / "Projects",
                                                  home / "link-to-projects");
        // This link sits outside home, so the too-wide check only catches it by following the link
        // back to home.
        std::filesystem::create_directory_symlink(home, dir.path() / "link-to-home");
        ::setenv("HOME", home.c_str(), 1);
        // The sender lambda holds its own shared_ptr copy, so messages stay readable through sent;
        // it returns true for each one.
        sent = std::make_shared<std::vector<std::string>>();
        core->bridge_tx.set(BridgeSender([s = sent](std::string m) {
            s->push_back(std::move(m));
            return true;
        }));
    }
    // The person picks `choice` in the dialog.
    CallResult pick(FolderChoice choice) {
        // Saves the request the picker got into asked, so tests can check the title and start
        // folder, then answers with the scripted choice.
        shell.on_pick_folder = [this, choice](const FolderPickerRequest& r) {
            asked = r;
            return choice;
        };
        return call("add_folder");
    }
    // std::filesystem::canonical resolves ".." and links and throws if the path does not exist, so
    // only call this on folders the test made.
    std::string real(const std::filesystem::path& p) const {
        return std::filesystem::canonical(p).string();
    }
    std::filesystem::path home;
    std::optional<FolderPickerRequest> asked;
    std::shared_ptr<std::vector<std::string>> sent;
};

TEST(AddFolder, GrantsTheCanonicalFolderAndStartsInDocuments) {
    FolderEnv env;
    // The ".." in this path only resolves back to Projects, so the stored entry must be the
    // canonical form, not the text picked.
    auto state = env.reply_json(env.pick(std::optional<std::string>(
        (env.home / "Documents" / "Projects" / ".." / "Projects").string())));
    ASSERT_TRUE(env.asked);
    EXPECT_EQ(env.asked->title, "Choose a folder your agents can use");
    // The picker starts in Documents because it exists; the last test shows the start is left
    // unset when it doesn't.
    EXPECT_EQ(env.asked->start_folder, (env.home / "Documents").string());
    const std::string projects = env.real(env.home / "Documents" / "Projects");
    EXPECT_EQ(env.core->prefs.lock()->folders, std::vector<std::string>{projects});
    EXPECT_EQ(state["folders"][0]["path"], projects);
    EXPECT_EQ(state["folders"][0]["display"], "~/Documents/Projects");
    // Reading prefs back from disk shows the grant was saved, not only held in memory.
    EXPECT_EQ(load_prefs(env.dir.path()).folders, std::vector<std::string>{projects});
    ASSERT_EQ(env.sent->size(), 1u);
    EXPECT_EQ(env.shell.events("state-changed").size(), 1u);

    // The same folder again, through a link: the list stays, yet all is saved, sent and published.
    env.pick(std::optional<std::string>((env.home / "link-to-projects").string()));
    // The link resolves to the same canonical folder, so the list keeps one entry.
    EXPECT_EQ(env.core->prefs.lock()->folders, std::vector<std::string>{projects});
    EXPECT_EQ(env.sent->size(), 2u);
    EXPECT_EQ(env.shell.events("state-changed").size(), 2u);
}

// Each refusal ends the command with its text and changes nothing.
TEST(AddFolder, RefusalsChangeNothing) {
    struct Case {
        std::string name;
        std::function<FolderChoice(FolderEnv&)> choice;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"gone",
         [](FolderEnv& e) { return std::optional<std::string>((e.home / "gone").string()); },
         "that folder doesn't exist"},
        {"file",
         [](FolderEnv& e) { return std::optional<std::string>((e.home / "notes.txt").string()); },
         "pick a folder, not a file"},
        {"home", [](FolderEnv& e) { return std::optional<std::string>(e.home.string()); },
         kTooWide},
        {"link to home",
         [](FolderEnv& e) {
             // This link lives in dir, not home, so only a resolved path shows it is home.
             return std::optional<std::string>((e.dir.path() / "link-to-home").string());
         },
         kTooWide},
        {"root", [](FolderEnv&) { return std::optional<std::string>("/"); }, kTooWide},
        {"not local",
         [](FolderEnv&) {
             // A dialog error is passed on as the command's reply text, word for word.
             return FolderChoice(std::unexpected(std::string("not a local folder")));
         },
         "not a local folder"},
    };
    for (const auto& c : cases) {
        FolderEnv env;
        auto r = env.pick(c.choice(env));
        // The reply must exist and hold an error, not a state.
        ASSERT_TRUE(r.reply && !r.reply->has_value()) << c.name;
        EXPECT_EQ(r.reply->error(), c.error) << c.name;
        EXPECT_TRUE(env.core->prefs.lock()->folders.empty()) << c.name;
        EXPECT_FALSE(env.prefs_written()) << c.name;
        EXPECT_TRUE(env.sent->empty()) << c.name;
        EXPECT_TRUE(env.shell.events("state-changed").empty()) << c.name;
    }
}

TEST(AddFolder, CancelRepliesTheStateAndPublishesNothing) {
    FolderEnv env;
    // Set only in memory, so the cancel reply shows the current state without anything being
    // written.
    env.core->prefs.lock()->folders = {"/data/a"};
    auto state = env.reply_json(env.pick(std::nullopt));
    EXPECT_EQ(state["folders"][0]["path"], "/data/a");
    EXPECT_FALSE(env.prefs_written());
    EXPECT_TRUE(env.sent->empty());
    EXPECT_TRUE(env.shell.events("state-changed").empty());
}

// A dialog that goes away without answering closes the channel.
TEST(AddFolder, ADialogThatNeverAnswersEndsWithChannelClosed) {
    FolderEnv env;
    // Drops the callback without calling it, so the command's wait ends with "channel closed".
    struct DroppingShell : RecordingShell {
        void pick_folder(FolderPickerRequest, std::function<void(FolderChoice)>) override {}
    } dropping;
    env.core->shell = &dropping;
    EXPECT_EQ(*env.call("add_folder").reply,
              CommandReply(std::unexpected(std::string("channel closed"))));
}

TEST(AddFolder, WithoutDocumentsThePickerChoosesItsOwnStart) {
    FolderEnv env;
    // With Documents gone, the request carries no start folder and the dialog picks its own.
    std::filesystem::remove_all(env.home / "Documents");
    env.pick(std::nullopt);
    ASSERT_TRUE(env.asked);
    EXPECT_EQ(env.asked->start_folder, std::nullopt);
}

}  // namespace
}  // namespace brisko::test
