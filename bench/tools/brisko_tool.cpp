// brisko-tool [--allow-shell] [--grant DIR]... TOOL ARGS_JSON
// Runs one laptop tool call as the request handler does and prints one JSON line:
// {"ok":true,"text":…,"data":…} or {"ok":false,"error":…}. Exits 0 either way; 2 on bad usage.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "tools/tools.h"

int main(int argc, char** argv) {
    using brisko::tools::ToolContext;
    ToolContext ctx;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--allow-shell") {
            ctx.allow_shell = true;
        } else if (arg == "--grant" && i + 1 < argc) {
            // Granted folders are the real paths of existing folders, in the order given.
            if (auto real = brisko::real_path(argv[++i])) {
                ctx.folders.emplace_back(*real);
            } else {
                std::cerr << "brisko-tool: skipping " << argv[i] << ": not an existing folder\n";
            }
        } else {
            break;
        }
    }
    if (argc - i != 2) {
        std::cerr << "usage: brisko-tool [--allow-shell] [--grant DIR]... TOOL ARGS_JSON\n";
        return 2;
    }
    const std::string tool = argv[i];
    nlohmann::json arguments = nlohmann::json::parse(argv[i + 1], nullptr, false);
    if (arguments.is_discarded()) {
        std::cerr << "brisko-tool: ARGS_JSON is not valid JSON\n";
        return 2;
    }
    const auto result = brisko::tools::run_tool(tool, arguments, ctx);
    nlohmann::json line;
    if (result) {
        line = {{"ok", true}, {"text", result->text}, {"data", result->data}};
    } else {
        line = {{"ok", false}, {"error", result.error()}};
    }
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
}
