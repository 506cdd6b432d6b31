// laptop.shell.exec helpers visible to tests; the tool itself is run_shell_tool in tools.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brisko::tools {

// The first 65,536 bytes as UTF-8 (invalid sequences replaced), then a marker when cut.
std::string trim_output(std::string_view bytes);

// `timeout_secs` clamped to 1..120; 30 when missing or not a non-negative integer.
std::uint64_t shell_timeout_secs(const nlohmann::json& arguments);

}  // namespace brisko::tools
