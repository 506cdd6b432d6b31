// The entry of the prefs.json fuzzer, shared by the libFuzzer target and the corpus replay in
// the normal test run.
#pragma once

#include <string_view>

namespace brisko::test {

// Reads the bytes as a prefs.json; aborts when what it read does not survive a save and a
// new read. True when the text loaded.
bool fuzz_prefs_text(std::string_view bytes);

}  // namespace brisko::test
