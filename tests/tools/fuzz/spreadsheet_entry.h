// One entry for the spreadsheet fuzz target and its corpus replay: the first byte picks the
// format (or the xls helper's answer), the rest is the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisko::tools::testing {

int fuzz_spreadsheet(const std::uint8_t* data, std::size_t size);

}  // namespace brisko::tools::testing
