// The entry of the page-call fuzz target, shared by the libFuzzer target and the corpus replay
// in the normal test run.
#pragma once

#include <string_view>

namespace brisko::test {

// Whether the bytes read as a call; a call that breaks the reader's promises aborts.
bool fuzz_page_call(std::string_view bytes);

}  // namespace brisko::test
