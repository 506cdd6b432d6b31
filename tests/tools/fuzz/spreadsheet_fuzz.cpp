// libFuzzer target for the spreadsheet reader (clang only).
#include "spreadsheet_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return brisko::tools::testing::fuzz_spreadsheet(data, size);
}
