// Which call app holds the microphone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meeting_audio {

struct CallApp {
    std::string key;       // the reported name, case kept
    std::string platform;  // "zoom", "teams", "webex", "meet" or "other"
    std::string label;     // what the person reads
};

std::optional<CallApp> classify_call_app(std::string_view name);
CallApp other_call_app(std::string_view name, std::string_view label);

// One process capturing audio input, as the sound server reports it.
struct InputProcess {
    pid_t pid = -1;                     // -1 when the server does not know it
    std::optional<std::string> binary;  // the process's binary name, when reported
};

// Steps over candidates, naming the next one that is not this program; the name comes from
// the binary, else from "/bin/ps -o comm= -p <pid>" (its last path part).
class InputProcessWalk {
  public:
    InputProcessWalk(std::vector<InputProcess> candidates, pid_t own_pid);
    std::optional<std::string> next_audio_input_process();

  private:
    std::vector<InputProcess> candidates_;
    std::size_t next_ = 0;
    pid_t own_pid_;
};

// The recording streams of the sound server that are running and not recording a monitor
// source. Empty when the server cannot be reached. Blocks; `server` empty: the default.
std::vector<InputProcess> list_input_processes(const std::string& server = {});

// Every name the walk gives for the current recorders (this process skipped).
std::vector<std::string> audio_input_process_names(const std::string& server = {});

}  // namespace meeting_audio
