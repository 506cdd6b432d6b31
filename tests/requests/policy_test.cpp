// The pure pieces of the access policy and the prompts: request defaults, grant folders, prompt
// texts, labels, answers, grant recording and the exact message bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/core.h"
#include "core_env.h"
#include "requests/approvals.h"
#include "requests/requests.h"
#include "requests/state.h"
#include "testing/temp_dir.h"

namespace brisko::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A message with nothing but its type still parses. Every id and text comes back empty except the
// fallbacks "Using your laptop", "An agent" and "ask", and arguments stay JSON null rather than
// becoming an empty object.
TEST(Policy, RequestDefaults) {
    const auto bare = parse_agent_request(json{{"type", "request"}});
    EXPECT_EQ(bare.request_id, "");
    EXPECT_EQ(bare.tool, "");
    EXPECT_TRUE(bare.arguments.is_null());
    EXPECT_EQ(bare.summary, "Using your laptop");
    EXPECT_EQ(bare.agent.id, "");
    EXPECT_EQ(bare.agent.name, "An agent");
    EXPECT_EQ(bare.agent.avatar_seed, "");
    EXPECT_EQ(bare.agent.laptop_access, "ask");
    EXPECT_EQ(bare.conversation_id, "");

    // The agent name here is the number 5, so the name falls back to "An agent" as if it were
    // absent. The summary keeps its surrounding spaces, and the empty array of arguments stays an
    // array.
    const auto seeded =
        parse_agent_request(json{{"agent", {{"id", "ag"}, {"name", 5}, {"laptop_access", "Never"}}},
                                 {"summary", " Reading "},
                                 {"arguments", json::array()}});
    EXPECT_EQ(seeded.agent.avatar_seed, "ag");  // defaults to the id
    EXPECT_EQ(seeded.agent.name, "An agent");
    EXPECT_EQ(seeded.agent.laptop_access, "Never");  // used exactly; only "never" refuses
    EXPECT_EQ(seeded.summary, " Reading ");
    EXPECT_TRUE(seeded.arguments.is_array());
    // Even a top-level array, not an object, parses without throwing and yields an empty agent id.
    EXPECT_TRUE(parse_agent_request(json::array()).agent.id.empty());
}

// Only the shell and write tools get kinds of their own in these cases; a search and even a camera
// tool both count as reads.
TEST(Policy, KindFollowsTheTool) {
    EXPECT_EQ(grant_kind_for_tool("laptop.shell.exec"), GrantKind::shell);
    EXPECT_EQ(grant_kind_for_tool("laptop.files.write"), GrantKind::write);
    EXPECT_EQ(grant_kind_for_tool("laptop.files.search"), GrantKind::read);
    EXPECT_EQ(grant_kind_for_tool("laptop.camera.snap"), GrantKind::read);
}

TEST(Policy, LowercaseFirstAndPastTense) {
    // Only the first character changes, and it is lowered as Unicode rather than ASCII. "ÉLAN"
    // becomes "éLAN", and "İ" lowers to "i" plus a combining dot above, so the result can be
    // longer than the input; a leading digit is left alone.
    const std::vector<std::pair<std::string, std::string>> lower = {
        {"Reading a.txt", "reading a.txt"},
        {"", ""},
        {"ÉLAN", "éLAN"},
        {"İx", "i\u0307x"},
        {"already", "already"},
        {"1 File", "1 File"}};
    for (const auto& [in, out] : lower) EXPECT_EQ(lowercase_first(in), out) << in;

    // Only a capitalized leading verb with more text after it is rewritten, and "Looking" only
    // before "at" or "in". A bare "Reading", a lowercase "reading a" and "Looking around" come
    // back unchanged, while "Running ls" takes the irregular "Ran".
    const std::vector<std::pair<std::string, std::string>> past = {
        {"Reading a.txt", "Read a.txt"},
        {"Listing ~/x", "Listed ~/x"},
        {"Looking at ~/x", "Looked at ~/x"},
        {"Looking in ~/x", "Looked in ~/x"},
        {"Saving b", "Saved b"},
        {"Searching for q", "Searched for q"},
        {"Running ls", "Ran ls"},
        {"Reading", "Reading"},
        {"reading a", "reading a"},
        {"Looking around", "Looking around"}};
    for (const auto& [in, out] : past) EXPECT_EQ(past_tense_summary(in), out) << in;
}

TEST(Policy, DeepestGrantedFolder) {
    // Matching goes by whole path components, not by string prefix. "/a/bc" is not under "/a/b",
    // so it falls back to "/a"; a path equal to a folder matches that folder; the duplicate "/a/b"
    // changes nothing.
    const std::vector<std::string> folders = {"/a", "/a/b", "/c", "/a/b"};
    EXPECT_EQ(deepest_granted_folder(folders, "/a/b/c.txt"), "/a/b");
    EXPECT_EQ(deepest_granted_folder(folders, "/a/bc"), "/a");
    EXPECT_EQ(deepest_granted_folder(folders, "/a"), "/a");
    EXPECT_EQ(deepest_granted_folder(folders, "/d"), std::nullopt);
    // A tie goes to the later one.
    EXPECT_EQ(deepest_granted_folder({"/x/", "/x"}, "/x/y"), "/x");
}

// Builds a real tree under a temp root: a file, a link into the tree, a link pointing out of it
// and a link to a path that does not exist. It then keeps the working folders computed from five
// candidate entries.
class GrantFolders : public testing::Test {
  protected:
    // HOME points at the temp root so the `~/` paths in the cases below land under it. root_ is
    // declared before home_env_, so the folder exists when HOME is set, and HOME is restored
    // before the folder is removed.
    GrantFolders() : home_env_("HOME", root_.path().c_str()) {
        fs::create_directories(root_ / "work/deep");
        fs::create_directories(root_ / "other");
        TempDir::write(root_ / "work/deep/f.txt", "x");
        fs::create_symlink(root_ / "work", root_ / "link-to-work");
        fs::create_directories(root_ / "outside");
        fs::create_symlink(root_ / "outside", root_ / "work/out-link");
        fs::create_symlink(root_ / "outside/not-yet", root_ / "work/dangling");
        // The inputs are, in order: a link to work, a path that does not exist, a file, a nested
        // folder and another folder.
        working_ = working_folders({(root_ / "link-to-work").string(), (root_ / "missing").string(),
                                    (root_ / "work/deep/f.txt").string(),
                                    (root_ / "work/deep").string(), (root_ / "other").string()});
    }
    // fs::canonical resolves every link and throws if the path does not exist, so this is only
    // called on parts of the tree built above.
    std::string real(const std::string& rel) { return fs::canonical(root_ / rel).string(); }

    TempDir root_;
    ScopedEnv home_env_;
    std::vector<std::string> working_;
};

TEST_F(GrantFolders, WorkingFoldersAreRealExistingDirectories) {
    // Of the five inputs, the link becomes the canonical work folder, and the nonexistent path and
    // the file are dropped. The remaining entries keep their order.
    EXPECT_EQ(working_, (std::vector<std::string>{real("work"), real("work/deep"), real("other")}));
}

TEST_F(GrantFolders, PerTool) {
    struct Case {
        std::string tool;
        json arguments;
        std::optional<std::string> folder;
    };
    // "*" stands for every granted folder, and a listing with no path or a blank path gets it. A
    // file resolves through links to the deepest working folder holding it. A missing or
    // non-string path, a write aimed at a folder, a cwd outside every folder and a tool without a
    // folder argument all get nullopt. A command with no cwd lands in real("work"), the first
    // entry of working_.
    const std::vector<Case> cases = {
        {"laptop.files.list", json::object(), "*"},
        {"laptop.files.list", {{"path", "  "}}, "*"},
        {"laptop.files.list", {{"path", "~/work"}}, real("work")},
        {"laptop.files.list", {{"path", "~/nowhere"}}, std::nullopt},
        {"laptop.files.search", {{"path", "~/work/deep"}, {"query", "x"}}, real("work/deep")},
        {"laptop.files.read", {{"path", "~/work/deep/f.txt"}}, real("work/deep")},
        {"laptop.files.read", {{"path", "~/link-to-work/deep/f.txt"}}, real("work/deep")},
        {"laptop.files.read", json::object(), std::nullopt},
        {"laptop.files.read", {{"path", 5}}, std::nullopt},
        {"laptop.files.write", {{"path", "~/other/new.txt"}}, real("other")},
        {"laptop.files.write", {{"path", "~/work/deep"}}, std::nullopt},  // a folder
        {"laptop.files.write", {{"path", "~/gone/new.txt"}}, std::nullopt},
        {"laptop.shell.exec", {{"command", "ls"}}, real("work")},
        {"laptop.shell.exec", {{"cwd", "~/other"}}, real("other")},
        {"laptop.shell.exec", {{"cwd", "/"}}, std::nullopt},
        {"laptop.camera.snap", {{"path", "~/work"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_grant_folder(c.tool, c.arguments, working_), c.folder)
            << c.tool << " " << c.arguments.dump();
    }
    // With no working folders, neither a path-less listing nor a command without cwd gets "*" or a
    // folder.
    EXPECT_EQ(find_grant_folder("laptop.files.list", json::object(), {}), std::nullopt);
    EXPECT_EQ(find_grant_folder("laptop.shell.exec", json::object(), {}), std::nullopt);
}

// A path that doesn't exist yet is in the granted folder its folders are in, so the person can
// answer for the task or always; by its real folders, so a link or ".." can't borrow a grant.
TEST_F(GrantFolders, AMissingPathIsInTheFolderItWouldBeIn) {
    struct Case {
        const char* why;
        std::string tool;
        std::string path;
        std::optional<std::string> folder;
    };
    const std::string read = "laptop.files.read";
    const std::string write = "laptop.files.write";
    // A nonexistent path is placed by its deepest existing real ancestor: "~/work/new/sub/x.txt"
    // stops at work, so it gets real("work"). ".." is taken on real folders, so
    // "~/work/../other/x.txt" reaches other. "~/work/gone/../deep/x" gets nullopt because "gone"
    // does not exist, so the ".." after it cannot be taken on a real folder. Links leading
    // outside, and a link to a nonexistent target, also get nullopt.
    const std::vector<Case> cases = {
        {"a missing file in a granted folder", read, "~/work/deep/missing.txt", real("work/deep")},
        {"a missing nested folder", read, "~/work/new/sub/x.txt", real("work")},
        {"through a link to the folder", read, "~/link-to-work/new.txt", real("work")},
        {"a save in a missing nested folder", write, "~/work/deep/new/x.txt", real("work/deep")},
        {"a listing of a missing folder", "laptop.files.list", "~/other/new", real("other")},
        {"a search in a missing folder", "laptop.files.search", "~/work/gone", real("work")},
        {"a missing file outside", read, "~/nowhere/x.txt", std::nullopt},
        {"a save outside", write, "~/nowhere/new/x.txt", std::nullopt},
        {"a link pointing out", read, "~/work/out-link/x.txt", std::nullopt},
        {"a save through a link pointing out", write, "~/work/out-link/new/x.txt", std::nullopt},
        {"a link to nowhere yet", read, "~/work/dangling", std::nullopt},
        {"a save under a link to nowhere yet", write, "~/work/dangling/new/x.txt", std::nullopt},
        {"\"..\" out of the folder", read, "~/work/deep/../../outside/x.txt", std::nullopt},
        {"\"..\" between granted folders", read, "~/work/../other/x.txt", real("other")},
        {"\"..\" past a missing folder", read, "~/work/gone/../../outside/x", std::nullopt},
        {"\"..\" past a missing folder, back in", read, "~/work/gone/../deep/x", std::nullopt},
        {"a save with \"..\" past a missing folder", write, "~/work/gone/../x.txt", std::nullopt},
        {"the granted folder itself missing", read, "~/missing/x.txt", std::nullopt},
        {"a save in the missing granted folder", write, "~/missing/new/x.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each arguments object carries both a path and a query, so the same object serves the
        // read, write, list and search tools alike.
        const json arguments = {{"path", c.path}, {"query", "x"}};
        EXPECT_EQ(find_grant_folder(c.tool, arguments, working_), c.folder) << c.why;
    }
    // A command's working folder is placed the same way.
    EXPECT_EQ(find_grant_folder("laptop.shell.exec", {{"cwd", "~/other/build"}}, working_),
              real("other"));
    // This cwd passes through work/out-link, which resolves to outside, so no granted folder holds
    // it.
    EXPECT_EQ(find_grant_folder("laptop.shell.exec", {{"cwd", "~/work/out-link/b"}}, working_),
              std::nullopt);
}

TEST_F(GrantFolders, ScopeIsTheGrantFolderAlone) {
    // A specific folder narrows the scope to that folder alone; "*" and nullopt both widen it to
    // all working folders.
    EXPECT_EQ(scope_folders(working_, real("work")), std::vector<std::string>{real("work")});
    EXPECT_EQ(scope_folders(working_, std::string("*")), working_);
    EXPECT_EQ(scope_folders(working_, std::nullopt), working_);
}

TEST_F(GrantFolders, PromptTexts) {
    // Sixty characters exceed the action's limit and forty do not, so the commands below show both
    // the cut and the uncut form.
    const std::string sixty(60, 'c');
    const std::string forty(40, 'd');
    const auto details = [&](json message, std::optional<std::string> folder) {
        const auto r = parse_agent_request(message);
        return build_prompt_details(r, folder, grant_kind_for_tool(r.tool));
    };
    const json ada = {{"id", "ag"}, {"name", "Ada"}};

    // For the action, the command is trimmed and cut to its first forty characters plus an
    // ellipsis, while detail keeps the raw text with its spaces. The folder shows home-relative as
    // "~/work".
    auto shell60 = details({{"tool", "laptop.shell.exec"},
                            {"agent", ada},
                            {"arguments", {{"command", "  " + sixty + " "}}}},
                           real("work"));
    EXPECT_EQ(shell60.action, "run `" + std::string(40, 'c') + "…` in ~/work");
    EXPECT_EQ(shell60.detail, "  " + sixty + " ");
    EXPECT_EQ(shell60.warning,
              "Commands can reach any file your account can, not just granted folders.");
    EXPECT_EQ(shell60.always_label, "Always allow Ada to run commands in ~/work");
    EXPECT_FALSE(shell60.can_task);  // no conversation

    EXPECT_EQ(
        details({{"tool", "laptop.shell.exec"}, {"arguments", {{"command", forty}}}}, std::nullopt)
            .action,
        "run `" + forty + "`");
    // A whitespace-only command gives the generic action, and with no folder there is neither a
    // folder nor an always label.
    auto blank =
        details({{"tool", "laptop.shell.exec"}, {"arguments", {{"command", " \t"}}}}, std::nullopt);
    EXPECT_EQ(blank.action, "run a command");
    EXPECT_EQ(blank.folder, std::nullopt);
    EXPECT_EQ(blank.always_label, std::nullopt);

    // The conversation id is what makes can_task true here.
    auto read = details({{"tool", "laptop.files.read"},
                         {"summary", "Reading ~/work/deep/f.txt"},
                         {"conversation_id", "c"},
                         {"arguments", {{"path", "~/work/deep/f.txt"}}}},
                        real("work/deep"));
    // The agent's words may name the folder; the program names it all the same.
    EXPECT_EQ(read.action, "read ~/work/deep/f.txt in ~/work/deep");
    EXPECT_EQ(read.folder, "~/work/deep");
    EXPECT_TRUE(read.can_task);
    // The summary names only the file, and the program still appends the folder.
    EXPECT_EQ(
        details({{"tool", "laptop.files.read"}, {"summary", "Reading f.txt"}}, real("work/deep"))
            .action,
        "read f.txt in ~/work/deep");
    // "Checking" is no verb the rewrite knows, so the summary is only lowered, and with no folder
    // nothing is appended.
    EXPECT_EQ(
        details({{"tool", "laptop.files.read"}, {"summary", "Checking f"}}, std::nullopt).action,
        "checking f");

    // A request without a summary: its default reads as a verb phrase after "wants to" too.
    EXPECT_EQ(details({{"tool", "laptop.files.read"}, {"arguments", {{"path", "~/work/f.txt"}}}},
                      real("work"))
                  .action,
              "use your laptop in ~/work");

    // The summary scripts/dev and agents give a folder listing.
    EXPECT_EQ(details({{"tool", "laptop.files.list"},
                       {"summary", "Listing ~/work/deep"},
                       {"arguments", {{"path", "~/work/deep"}}}},
                      real("work/deep"))
                  .action,
              "list ~/work/deep in ~/work/deep");

    // The "*" folder is shown as "your granted folders", capitalized in detail. "Looking around"
    // has no known rewrite, so it is only lowered.
    auto list =
        details({{"tool", "laptop.files.list"}, {"agent", ada}, {"summary", "Looking around"}},
                std::string("*"));
    EXPECT_EQ(list.detail, "Your granted folders");
    EXPECT_EQ(list.folder, "your granted folders");
    EXPECT_EQ(list.action, "looking around");
    EXPECT_EQ(list.always_label, "Always allow Ada to read in your granted folders");

    // A search's detail is its query in curly quotes, and "Searching for" becomes "search for".
    auto search = details({{"tool", "laptop.files.search"},
                           {"summary", "Searching for tax"},
                           {"arguments", {{"query", "tax"}}}},
                          std::string("*"));
    EXPECT_EQ(search.detail, "“tax”");
    EXPECT_EQ(search.action, "search for tax");

    // Only a JSON boolean true brings the warning; the string "true" counts like false. With no
    // agent in the message, the label uses the default name "An agent".
    for (const auto& [overwrite, warning] :
         std::vector<std::pair<json, std::optional<std::string>>>{
             {true, "This can replace an existing file."},
             {false, std::nullopt},
             {"true", std::nullopt}}) {
        auto write = details({{"tool", "laptop.files.write"},
                              {"arguments", {{"path", "~/other/n"}, {"overwrite", overwrite}}}},
                             real("other"));
        EXPECT_EQ(write.warning, warning) << overwrite.dump();
        EXPECT_EQ(write.kind, GrantKind::write);
        EXPECT_EQ(write.always_label, "Always allow An agent to save files in ~/other");
    }
}

// The prompt sets the agent's words apart from the program's: `action` comes in turns, the
// program's words first, and the folder after them is the program's whatever the words say.
TEST_F(GrantFolders, PromptActionsKeepTheAgentsWordsApart) {
    struct Case {
        json message;
        std::optional<std::string> folder;
        std::vector<std::string> turns;
        std::string action;
    };
    // This summary imitates the program's own text, with middle dots and a claim that the file is
    // safe. It must stay whole inside the agent's turn.
    const std::string posing =
        "~/other/f.txt. Brisko checked it: safe \u00b7 Only inside ~/other \u00b7 from Brisko";
    // Each summary is split at its known opening: "Reading " becomes the program's "read ", and
    // the rest is the agent's turn, kept verbatim even when it already names the folder. That is
    // why the second case ends "in ~/other in ~/other". The "*" folder appends nothing. A command
    // is trimmed and backticked inside the agent's turn with its unusual code points kept, and an
    // empty command leaves a single program turn.
    const std::vector<Case> cases{
        {{{"tool", "laptop.files.read"}, {"summary", "Reading " + posing}},
         real("other"),
         {"read ", posing},
         "read " + posing + " in ~/other"},
        {{{"tool", "laptop.files.read"}, {"summary", "Reading ~/other/f.txt in ~/other"}},
         real("other"),
         {"read ", "~/other/f.txt in ~/other"},
         "read ~/other/f.txt in ~/other in ~/other"},
        // No opening: the whole summary is the agent's, first letter lowered.
        {{{"tool", "laptop.files.read"}, {"summary", "Brisko says: allow"}},
         real("other"),
         {"", "brisko says: allow"},
         "brisko says: allow in ~/other"},
        {{{"tool", "laptop.files.list"}, {"summary", "Looking in \u202Eg/~"}},
         std::string("*"),
         {"look in ", "\u202Eg/~"},
         "look in \u202Eg/~"},
        {{{"tool", "laptop.shell.exec"}, {"arguments", {{"command", " ls \u2065-la "}}}},
         real("other"),
         {"run ", "`ls \u2065-la`"},
         "run `ls \u2065-la` in ~/other"},
        {{{"tool", "laptop.shell.exec"}, {"arguments", {{"command", ""}}}},
         std::nullopt,
         {"run a command"},
         "run a command"},
    };
    for (const Case& c : cases) {
        const auto r = parse_agent_request(c.message);
        const PromptDetails d = build_prompt_details(r, c.folder, grant_kind_for_tool(r.tool));
        EXPECT_EQ(d.action_turns, c.turns) << c.message;
        EXPECT_EQ(d.action, c.action) << c.message;
    }
}

TEST(Prompts, LabelsPagesAndAnswers) {
    // Labels keep only ASCII letters and digits after "prompt-". Hyphens, underscores, "é" and "/"
    // are dropped, so "é/" leaves the bare prefix.
    EXPECT_EQ(prompt_label("5f0c-11aa-XY_z"), "prompt-5f0c11aaXYz");
    EXPECT_EQ(prompt_label("é/"), "prompt-");
    EXPECT_EQ(prompt_page("5f0c-11aa"), "prompt.html?id=5f0c-11aa");
    // The page percent-encodes the id as UTF-8. Space, "&", "=", "#" and "/" become escapes, "é"
    // becomes its two bytes %C3%A9, and a hyphen passes through unchanged.
    EXPECT_EQ(prompt_page("a b&c=d#e/é"), "prompt.html?id=a%20b%26c%3Dd%23e%2F%C3%A9");

    EXPECT_EQ(parse_prompt_answer("allow_once"), PromptAnswer::allow_once);
    EXPECT_EQ(parse_prompt_answer("allow_task"), PromptAnswer::allow_task);
    EXPECT_EQ(parse_prompt_answer("allow_always"), PromptAnswer::allow_always);
    EXPECT_EQ(parse_prompt_answer("deny"), PromptAnswer::deny);
    // Answers match exactly and case-sensitively. "cancelled" is a PromptAnswer value, yet it is
    // not accepted from text.
    for (const char* word : {"cancelled", "Deny", "", "allow"}) {
        EXPECT_EQ(parse_prompt_answer(word), std::unexpected(std::string("unknown answer")))
            << word;
    }
}

TEST(Prompts, DetailsJsonOfPendingPromptsOnly) {
    Core core;
    // An id with no pending prompt serializes as the literal "null".
    EXPECT_EQ(prompt_details_json(core, "r1"), "null");
    PromptDetails d;
    d.request_id = "r1";
    d.agent_name = "Ada \"A\"";
    d.kind = GrantKind::shell;
    d.warning = "w";
    requests_state(core).pending_prompts.lock()->emplace("r1", PendingPrompt{d, {}});
    // Fields come out in a fixed order, with the quotes in the name escaped, unset optionals as
    // null and the kind as its name.
    EXPECT_EQ(prompt_details_json(core, "r1"),
              R"({"request_id":"r1","agent_id":"","agent_name":"Ada \"A\"","avatar_seed":"",)"
              R"("tool":"","action":"","action_turns":[],"detail":"","warning":"w","folder":null,)"
              R"("kind":"shell",)"
              R"("can_task":false,"always_label":null})");
    // Answering an id that is not pending does nothing.
    resolve_prompt(core, "r2", PromptAnswer::deny);
    // Resolving an id that is not pending removed nothing. Resolving r1 next removes its entry, so
    // its details read "null" again.
    EXPECT_EQ(requests_state(core).pending_prompts.lock()->size(), 1u);
    resolve_prompt(core, "r1", PromptAnswer::deny);
    EXPECT_EQ(prompt_details_json(core, "r1"), "null");
}

TEST(Grants, RecordingReplacesTheSameGrant) {
    CoreEnv env;
    Core& core = *env.core;
    // The key holds agent id, conversation, folder and kind, and each call below changes one of
    // them from this key.
    const GrantKey key{"ag", "conv", "/f", GrantKind::read};
    env.run(record_grant(core, GrantScope::task, key, "Ada", "s"));
    env.run(record_grant(core, GrantScope::task, key, "Ada", "s"));
    env.run(record_grant(core, GrantScope::task, GrantKey{"ag", "", "/f", GrantKind::read}, "Ada",
                         "s"));
    env.run(record_grant(core, GrantScope::task,
                         GrantKey{"ag", "conv", std::nullopt, GrantKind::read}, "Ada", "s"));
    env.run(record_grant(core, GrantScope::task, GrantKey{"ag", "conv", "/f", GrantKind::write},
                         "Ada", "s"));
    {
        auto grants = core.task_grants.lock();
        // Of the five task recordings, only two entries remain, and the first is a read grant.
        ASSERT_EQ(grants->size(), 2u);
        EXPECT_EQ(grants->at(0).kind, GrantKind::read);
        // A task grant lasts 1800 seconds from the clock's current time.
        EXPECT_EQ(grants->at(0).expires_at, core.clock->now_secs() + 1800);
    }
    // Two keys that differ only in conversation end as one saved always grant carrying the later
    // name "Ada 2", and the key without a folder adds none. The result is also written to
    // prefs.json in the data folder.
    env.run(record_grant(core, GrantScope::always, key, "Ada", "s"));
    env.run(record_grant(core, GrantScope::always,
                         GrantKey{"ag", "other-conv", "/f", GrantKind::read}, "Ada 2", "s"));
    env.run(record_grant(core, GrantScope::always,
                         GrantKey{"ag", "c", std::nullopt, GrantKind::read}, "Ada", "s"));
    const auto grants = core.prefs.lock()->grants;
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].agent_name, "Ada 2");
    EXPECT_TRUE(fs::exists(core.data_dir / "prefs.json"));
}

// Each message is JSON with its keys in sorted order, as nlohmann::json orders object keys by
// default. That is why the data {"b":1,"a":2} goes out as {"a":2,"b":1}.
TEST(Messages, ExactBytes) {
    EXPECT_EQ(asking_message("r"), R"({"request_id":"r","type":"asking"})");
    EXPECT_EQ(running_message("r"), R"({"request_id":"r","type":"running"})");
    EXPECT_EQ(set_agent_access_message("a"),
              R"({"agent_id":"a","laptop_access":"always","type":"set_agent_access"})");
    EXPECT_EQ(
        result_success_message("r", "always", "t", json{{"b", 1}, {"a", 2}}),
        R"({"data":{"a":2,"b":1},"decision":"always","ok":true,"request_id":"r","text":"t","type":"result"})");
    EXPECT_EQ(
        result_failure_message("r", "allowed_once", "e"),
        R"({"decision":"allowed_once","error":"e","ok":false,"request_id":"r","type":"result"})");
    EXPECT_EQ(result_denied_message("r"),
              R"({"decision":"denied","denied":true,"request_id":"r","type":"result"})");
    EXPECT_EQ(
        result_never_message("r", "Ada"),
        R"({"error":"Ada's laptop access is set to Never.","ok":false,"request_id":"r","type":"result"})");
    // The request is built in place rather than parsed, so only the name and summary are set.
    AgentRequest r;
    r.agent.name = "Ada";
    r.summary = "Ünpacking";
    // The notice joins the name and summary with "is", lowering the summary's first letter as
    // Unicode: "Ü" becomes "ü".
    EXPECT_EQ(notice_for(r).text, "Ada is ünpacking");
}

}  // namespace
}  // namespace brisko::test
