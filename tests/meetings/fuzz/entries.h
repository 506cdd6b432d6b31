// The entries of the meeting notes' fuzz targets, shared by the libFuzzer targets and the corpus
// replay in the normal test run. Each returns whether the input was read as something; a broken
// promise of the reader (a bound passed, a value that cannot be written and read back) aborts.
#pragma once

#include <string_view>

namespace brisko::test {

// One message of the speech-to-text service, its words grouped into segments.
bool fuzz_stt_answer(std::string_view bytes);
// A REST answer of the meetings service: the first byte picks the status, the rest is the body,
// read by every reader of those answers (settings, stt-session, the created meeting, /v1/me).
bool fuzz_meetings_answer(std::string_view bytes);
// A spool record, and the same bytes found in the spool as a sealed file.
bool fuzz_spool_record(std::string_view bytes);

}  // namespace brisko::test
