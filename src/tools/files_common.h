// Shared pieces of the file tools: argument reading and the texts used by several.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "tools/beneath.h"
#include "tools/spreadsheet/spreadsheet.h"
#include "tools/tools.h"

namespace brisko::tools::files {

using Folders = std::vector<std::filesystem::path>;

inline constexpr std::string_view no_folders_text =
    "No folders are granted on this laptop yet. The person can add one in Brisko's laptop "
    "settings.";

// A string argument; a missing key or another JSON type reads as the empty text.
inline const std::string& string_arg(const nlohmann::json& args, const char* key) {
    static const std::string empty;
    const nlohmann::json* v = json_member(args, key);
    return v && v->is_string() ? v->get_ref<const std::string&>() : empty;
}

// Only the JSON value true counts as true.
inline bool true_arg(const nlohmann::json& args, const char* key) {
    return bool_member(args, key) == true;
}

// Opens a path `resolve_granted_path` or `check_write_target` gave, from its granted folder's
// descriptor down (see beneath::open). Should the tree have changed since the check, the
// texts are those the check would give now: a link leading out is outside the grants, a name
// gone missing doesn't exist (`missing` has "{}" for the path as the agent gave it); any other
// failure is the system error's text after `os_error_prefix`.
std::expected<beneath::Opened, std::string> open_granted(const Folders& folders,
                                                         const std::filesystem::path& real,
                                                         std::string_view raw, int flags,
                                                         std::string_view missing,
                                                         std::string_view os_error_prefix = "");

ToolResult list_tool(const nlohmann::json& args, const Folders& folders);
ToolResult read_tool(const nlohmann::json& args, const Folders& folders);
// The text laptop.files.read gives of the spreadsheet open on `fd`: each sheet in turn, a sheet
// that can't be read left out. The reader works within `limits`; the tool's own text budget
// replaces theirs.
std::expected<std::string, std::string> spreadsheet_text(int fd, spreadsheet::Format format,
                                                         spreadsheet::Limits limits = {});
ToolResult write_tool(const nlohmann::json& args, const Folders& folders);
ToolResult search_tool(const nlohmann::json& args, const Folders& folders);

}  // namespace brisko::tools::files
