# The libFuzzer targets, one per parser of outside input, built in a BRISKO_FUZZ tree
# (scripts/fuzz). Each links the small library that holds its parser, so the tree builds none
# of the Beast roads. The same entry files are linked into the normal tests, which replay
# every seed corpus in the g++ builds.
add_custom_target(brisko_fuzzers)
set(BRISKO_FUZZ_LIST "")

# brisko_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir> [ARGS <libFuzzer flag>...])
function(brisko_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_definitions(${name} PRIVATE BRISKO_LIBFUZZER)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(brisko_fuzzers ${name})
  # name, binary, seed corpus, extra flags: what scripts/fuzz runs.
  list(JOIN F_ARGS " " args)
  set(BRISKO_FUZZ_LIST "${BRISKO_FUZZ_LIST}${name}\t$<TARGET_FILE:${name}>\t${F_CORPUS}\t${args}\n"
      PARENT_SCOPE)
endfunction()

set(T ${CMAKE_CURRENT_LIST_DIR})

# Sign-in: the loopback request, its callback, a deep link and the token endpoint's answer.
brisko_add_fuzzer(oidc_fuzz
  SOURCES ${T}/auth/fuzz/oidc_fuzz.cpp ${T}/auth/fuzz/oidc_entry.cpp
  LIBS brisko_oidc_parsers
  CORPUS ${T}/auth/fuzz/corpus
  ARGS -max_len=9000)

# Messages from the service on the device WebSocket.
brisko_add_fuzzer(bridge_incoming_fuzzer
  SOURCES ${T}/bridge/fuzz_incoming_main.cpp ${T}/bridge/fuzz_incoming.cpp
  LIBS brisko_bridge_protocol
  CORPUS ${T}/bridge/corpus/incoming)

# Requests a browser sends to the ChatGPT loopback port, and the sign-in address.
brisko_add_fuzzer(chatgpt_callback_fuzzer
  SOURCES ${T}/chatgpt/fuzz_callback_main.cpp ${T}/chatgpt/fuzz_callback.cpp
  LIBS brisko_chatgpt_callback
  CORPUS ${T}/chatgpt/corpus/callback)

# Spreadsheets (xlsx, xlsb, ods) and the xls helper's answers; xls files themselves go to a
# child process, which the corpus replay covers.
brisko_add_fuzzer(spreadsheet_fuzz
  SOURCES ${T}/tools/fuzz/spreadsheet_fuzz.cpp ${T}/tools/fuzz/spreadsheet_entry.cpp
  LIBS brisko_spreadsheet
  CORPUS ${T}/tools/fuzz/corpus)
target_include_directories(spreadsheet_fuzz PRIVATE ${T}/tools)

# WAV files given to the meeting audio engine as a source.
brisko_add_fuzzer(fuzz_wav_reader
  SOURCES ${T}/audio/fuzz_wav.cpp
  LIBS meeting_audio_wav
  CORPUS ${T}/audio/corpus/wav)

# prefs.json as found on disk.
brisko_add_fuzzer(prefs_fuzz
  SOURCES ${T}/config/fuzz/prefs_fuzz.cpp ${T}/config/fuzz/prefs_entry.cpp
  LIBS brisko_prefs_format
  CORPUS ${T}/config/fuzz/corpus)

# The meeting notes: the speech-to-text service's messages through the segment rules, the
# meetings service's REST answers (settings, stt-session, the created meeting), spool records.
# Their headers name records of the audio engine, whose include path alone they take.
brisko_add_fuzzer(stt_answer_fuzz
  SOURCES ${T}/meetings/fuzz/stt_answer_fuzz.cpp ${T}/meetings/fuzz/stt_answer_entry.cpp
  LIBS brisko_meetings_readers
  CORPUS ${T}/meetings/fuzz/corpus/stt_answer)
brisko_add_fuzzer(meetings_answers_fuzz
  SOURCES ${T}/meetings/fuzz/answers_fuzz.cpp ${T}/meetings/fuzz/answers_entry.cpp
  LIBS brisko_meetings_readers
  CORPUS ${T}/meetings/fuzz/corpus/answers)
brisko_add_fuzzer(spool_record_fuzz
  SOURCES ${T}/meetings/fuzz/spool_fuzz.cpp ${T}/meetings/fuzz/spool_entry.cpp
  LIBS brisko_meetings_spool
  CORPUS ${T}/meetings/fuzz/corpus/spool)
foreach(f stt_answer_fuzz meetings_answers_fuzz spool_record_fuzz)
  target_include_directories(${f}
    PRIVATE $<TARGET_PROPERTY:meeting_audio,INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()

# Calls from the pages over the page bridge.
brisko_add_fuzzer(page_call_fuzz
  SOURCES ${T}/context/fuzz/page_call_fuzz.cpp ${T}/context/fuzz/page_call_entry.cpp
  LIBS brisko_page_call
  CORPUS ${T}/context/fuzz/corpus)

file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.tsv CONTENT "${BRISKO_FUZZ_LIST}")
