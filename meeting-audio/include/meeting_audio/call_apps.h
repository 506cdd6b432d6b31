// Which call app holds the microphone.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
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

// Lists the sound server's recorders through one connection that it keeps from listing to
// listing: a new connection costs both sides far more than a listing. It connects again only when
// there is none or the one it has failed (the server went away or was restarted). Blocks; one
// caller at a time.
class InputProcessLister {
  public:
    explicit InputProcessLister(std::string server = {});  // `server` empty: the default
    ~InputProcessLister();
    InputProcessLister(const InputProcessLister&) = delete;
    InputProcessLister& operator=(const InputProcessLister&) = delete;

    // The recording streams that are running and not recording a monitor source; an error when
    // the server could not be reached or the listing failed or took too long.
    std::expected<std::vector<InputProcess>, std::string> list();
    // Whether the server accepts this client: true at once while the kept connection is ready,
    // else after connecting again (within the same time limit as a listing).
    bool answers();

    struct Connection;  // the sound server's client library's objects

  private:
    std::string server_;
    std::unique_ptr<Connection> connection_;
};

// The recording streams of the sound server that are running and not recording a monitor
// source, through a connection of its own. Empty when the server cannot be reached. Blocks;
// `server` empty: the default.
std::vector<InputProcess> list_input_processes(const std::string& server = {});

// Every name the walk gives for the current recorders (this process skipped).
std::vector<std::string> audio_input_process_names(const std::string& server = {});
// The same through a kept connection; empty when the listing failed.
std::vector<std::string> audio_input_process_names(InputProcessLister& lister);

}  // namespace meeting_audio
