// The laptop tools that agents call through the device bridge: the file tools and the shell tool.
// Every call here is blocking; the request handler runs it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisko::tools {

// A tool's success: text for the agent to read and a JSON object for programs.
struct ToolOutput {
    std::string text;
    nlohmann::json data = nlohmann::json::object();
};

using ToolResult = std::expected<ToolOutput, std::string>;

struct ToolContext {
    // The request's scope folders: real paths of existing granted folders, in the person's order.
    std::vector<std::filesystem::path> folders;
    // The shell setting as it was when the request arrived.
    bool allow_shell = false;
    // How long one second of a command's time limit lasts; tests shrink it.
    std::chrono::milliseconds shell_second{1000};
    // Asked to stop when the request is abandoned: a running command is then killed.
    std::stop_token stop;
};

// Runs one tool call: "laptop.shell.exec" or one of the file tools. Unknown names fail.
ToolResult run_tool(std::string_view tool, const nlohmann::json& arguments, const ToolContext& ctx);

// The four file tools ("laptop.files.list", ".read", ".write", ".search").
ToolResult run_file_tool(std::string_view tool, const nlohmann::json& arguments,
                         const std::vector<std::filesystem::path>& folders);

// "laptop.shell.exec".
ToolResult run_shell_tool(const nlohmann::json& arguments, const ToolContext& ctx);

// ---- Paths as agents give them ----

// A path as the person reads it: "~", "~/rest" inside the home folder, else the path itself.
std::string tilde_path(const std::filesystem::path& path);

// "~", "~/x" and absolute paths to an absolute path; nothing is touched on disk.
std::expected<std::filesystem::path, std::string> resolve_tool_path(std::string_view text);

// The real path of an existing file or folder inside a granted folder.
std::expected<std::filesystem::path, std::string> resolve_granted_path(
    const std::vector<std::filesystem::path>& folders, std::string_view text);

// The path a file may be written at inside a granted folder (its folder resolved, not a link).
std::expected<std::filesystem::path, std::string> check_write_target(
    const std::vector<std::filesystem::path>& folders, std::string_view text);

std::string outside_grants_error(bool any_folder_granted, std::string_view text);

// Where a path an agent gives lies, whether or not it exists yet: the real path of its nearest
// existing folder (links resolved) followed by the components that don't exist, `missing` of
// them (0 for a path that exists).
struct PathPlace {
    std::filesystem::path path;
    std::size_t missing = 0;
};

// None when the text isn't a full path, or when its place can't be told: a ".." among the
// components that don't exist, or a name there that exists but doesn't resolve (a dangling
// link, a loop of links, a folder that can't be looked into), which could lead anywhere.
std::optional<PathPlace> place_path(std::string_view text);

// Whether the path, normalised without touching the disk, lies inside a granted folder.
bool inside_grants_lexically(const std::vector<std::filesystem::path>& folders,
                             const std::filesystem::path& path);

// ---- Small texts shared with the request handler ----

// 512 B, 2 KB, 1.5 MB, 2.0 GB.
std::string size_text(std::uint64_t bytes);

}  // namespace brisko::tools
