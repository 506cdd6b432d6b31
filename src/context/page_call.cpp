#include "context/page_call.h"

#include "base/json.h"

namespace brisko {

std::expected<PageCall, std::string> parse_page_call(std::string_view message) {
    // A key given twice keeps its last value, as pages have always been read.
    auto parsed = read_json(message, {.max_bytes = kMaxPageCallBytes,
                                      .max_depth = kMaxPageCallDepth,
                                      .refuse_duplicate_keys = false});
    if (!parsed) {
        switch (parsed.error()) {
            case JsonFault::too_large:
                return std::unexpected("the command's arguments are larger than 1 MiB");
            case JsonFault::too_deep:
                return std::unexpected("the command's arguments are nested too deeply");
            default:
                return std::unexpected("the command's arguments aren't valid JSON");
        }
    }
    nlohmann::json& root = *parsed;
    auto cmd = root.is_object() ? root.find("cmd") : root.end();
    if (!root.is_object() || cmd == root.end() || !cmd->is_string() ||
        cmd->get_ref<const std::string&>().empty()) {
        return std::unexpected("the call names no command");
    }
    PageCall call;
    call.command = cmd->get<std::string>();
    if (auto args = root.find("args"); args != root.end() && !args->is_null()) {
        if (!args->is_object()) {
            return std::unexpected("the command's arguments must be a JSON object");
        }
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace brisko
