/*
 * Dispatches a tool call by name. run_tool runs the shell tool itself and passes every other name
 * to run_file_tool. run_file_tool matches four file tools against the allowed folders and turns
 * exceptions into error results. size_text formats a byte count for display.
 */
#include "tools/tools.h"

#include "base/fill.h"
#include "tools/files_common.h"

namespace brisko::tools {

ToolResult run_file_tool(std::string_view tool, const nlohmann::json& arguments,
                         const std::vector<std::filesystem::path>& folders) {
    try {
        if (tool == "laptop.files.list") return files::list_tool(arguments, folders);
        if (tool == "laptop.files.read") return files::read_tool(arguments, folders);
        if (tool == "laptop.files.write") return files::write_tool(arguments, folders);
        if (tool == "laptop.files.search") return files::search_tool(arguments, folders);
    } catch (const std::bad_alloc&) {
        return std::unexpected("not enough memory for this request");
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Reached only when no tool name matched.
    return std::unexpected(
        fill("this version of the Brisko app can't do {} yet; update the app", tool));
}

ToolResult run_tool(std::string_view tool, const nlohmann::json& arguments,
                    const ToolContext& ctx) {
    if (tool == "laptop.shell.exec") {
        try {
            return run_shell_tool(arguments, ctx);
        } catch (const std::exception& e) {
            return std::unexpected(fill("couldn't run the command: {}", e.what()));
        }
    }
    return run_file_tool(tool, arguments, ctx.folders);
}

std::string size_text(std::uint64_t n) {
    // Ties go to the even digit, as the decimal formatting of the shown precision does.
    const auto round_div = [](unsigned __int128 num, unsigned __int128 den) {
        unsigned __int128 q = num / den;
        const unsigned __int128 r = num % den;
        if (2 * r > den || (2 * r == den && (q & 1))) ++q;
        return static_cast<std::uint64_t>(q);
    };
    if (n < 1024) return fill("{} B", n);
    if (n < (1ull << 20)) return fill("{} KB", round_div(n, 1024));
    const auto one_decimal = [&](std::uint64_t unit, std::string_view suffix) {
        // Tenths of the unit: 1572864 bytes gives 15 tenths, printed "1.5 MB".
        const std::uint64_t tenths = round_div(static_cast<unsigned __int128>(n) * 10, unit);
        return fill("{}.{} {}", tenths / 10, tenths % 10, suffix);
    };
    if (n < (1ull << 30)) return one_decimal(1ull << 20, "MB");
    // Everything from 1 GiB up stays in GB; there is no larger unit.
    return one_decimal(1ull << 30, "GB");
}

}  // namespace brisko::tools
