// The command table: one row per page command, and the permission set and the dispatcher both
// built from it, so a page may call exactly what the dispatcher answers.
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "commands_env.h"
#include "context/permissions.h"

namespace brisko::test {
namespace {

constexpr const char* kLocalPage = "brisko-app://app/index.html";
constexpr const char* kLocalPageOrigin = "brisko-app://app";
constexpr const char* kAppUrl = "https://app.brisko.example";
constexpr const char* kAppPage = "https://app.brisko.example/home";

bool is_task(const PageCommand& command) {
    return std::holds_alternative<TaskHandler>(command.handler);
}

// Each name once, each with a handler on exactly one road: 19 run inline, 8 as tasks.
TEST(CommandTable, EveryNameHasOneRowAndOneHandler) {
    std::set<std::string_view> names;
    int tasks = 0;
    for (const PageCommand& command : page_commands()) {
        EXPECT_TRUE(names.insert(command.name).second) << "twice: " << command.name;
        EXPECT_FALSE(command.name.empty());
        // A ':' is kept for the page bridge's own commands.
        EXPECT_EQ(command.name.find(':'), std::string_view::npos) << command.name;
        const bool has_handler =
            std::visit([](auto handler) { return handler != nullptr; }, command.handler);
        EXPECT_TRUE(has_handler) << command.name;
        EXPECT_EQ(find_page_command(command.name), &command) << command.name;
        tasks += is_task(command);
    }
    EXPECT_EQ(names.size(), 27u);
    EXPECT_EQ(tasks, 8);
    for (std::string_view task :
         {"sign_in", "sign_out", "add_folder", "desktop_access_token", "desktop_sign_out",
          "desktop_chatgpt_sign_in", "meeting_set_language", "meeting_set_auto_offer"}) {
        ASSERT_NE(find_page_command(task), nullptr) << task;
        EXPECT_TRUE(is_task(*find_page_command(task))) << task;
    }
    EXPECT_EQ(find_page_command("App_state"), nullptr);
    EXPECT_EQ(find_page_command("app_state "), nullptr);
}

// Each name has one allow and one deny permission; the set holds nothing else but the page
// bridge's own three.
TEST(CommandTable, EveryNameHasOnePermissionOfEachKind) {
    const auto set = permission_set(page_command_access());
    EXPECT_EQ(set.size(), 2 * page_commands().size() + 3);
    for (const PageCommand& command : page_commands()) {
        const std::string name(command.name);
        int allows = 0;
        int denies = 0;
        for (const Permission& p : set) {
            if (p.allow == name) {
                ++allows;
                EXPECT_EQ(p.id, allow_permission(name));
            }
            if (p.deny == name) {
                ++denies;
                EXPECT_EQ(p.id, deny_permission(name));
            }
        }
        EXPECT_EQ(allows, 1) << name;
        EXPECT_EQ(denies, 1) << name;
    }
    std::set<std::string> others;
    for (const Permission& p : set) {
        const std::string& command = p.allow.empty() ? p.deny : p.allow;
        if (find_page_command(command) == nullptr) others.insert(command);
    }
    EXPECT_EQ(others,
              (std::set<std::string>{std::string(kListenCommand), std::string(kSetSizeCommand),
                                     std::string(kStartDraggingCommand)}));
}

// For every name, of the table or not: the dispatcher handles it exactly when a page may call it,
// and the local pages and Agent Home may call it exactly as its row says.
TEST(CommandTable, ThePermissionSetAndTheDispatcherAgree) {
    Acl acl(page_command_access());
    ASSERT_TRUE(acl.add_agent_home(kAppUrl));
    Runtime runtime(1, 1);
    CommandState empty(&runtime);

    std::vector<std::string> names;
    for (const PageCommand& command : page_commands()) names.emplace_back(command.name);
    for (const char* other : {"App_State", "app-state", "no_such_command", "desktop_signout",
                              "shell:emit", "meeting_"}) {
        names.emplace_back(other);
    }
    for (const std::string& name : names) {
        const bool local = acl.check("settings", kLocalPage, kLocalPageOrigin, name).has_value();
        const bool agent_home = acl.check("main", kAppPage, kAppUrl, name).has_value();
        const auto r = CommandsEnv::call_on(empty, name, json::object());
        EXPECT_EQ(r.handled, local || agent_home) << name;
        EXPECT_EQ(r.replies, r.handled ? 1 : 0) << name;
        const PageCommand* row = find_page_command(name);
        if (row == nullptr) continue;
        EXPECT_EQ(local, row->callers != CommandCallers::agent_home) << name;
        EXPECT_EQ(agent_home, row->callers != CommandCallers::local_pages) << name;
    }
    // The rows as the permission set reads them: the three desktop commands are Agent Home's alone,
    // open_settings is Agent Home's and the local pages', and the rest are the local pages'.
    for (const PageCommand& command : page_commands()) {
        const std::string_view name = command.name;
        CommandCallers expected = CommandCallers::local_pages;
        if (name == "open_settings") expected = CommandCallers::both;
        if (name.starts_with("desktop_")) expected = CommandCallers::agent_home;
        EXPECT_EQ(command.callers, expected) << name;
    }
}

// Agent Home's capability lists its four commands in its own order, which the table keeps.
TEST(CommandTable, AgentHomeGetsItsFourCommandsInOrder) {
    const auto capability = agent_home_capability(kAppUrl, page_command_access());
    ASSERT_TRUE(capability);
    EXPECT_EQ(capability->permissions,
              (std::vector<std::string>{"allow-desktop-access-token", "allow-desktop-sign-out",
                                        "allow-open-settings", "allow-desktop-chatgpt-sign-in"}));
    EXPECT_EQ(capability->windows, std::vector<std::string>{"main"});
    EXPECT_FALSE(capability->local);
}

}  // namespace
}  // namespace brisko::test
