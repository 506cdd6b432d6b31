// What the page and tray commands ask of the meeting notes. The meetings controller sits beside
// the commands and is adapted to this at wiring time; tests drive the dispatcher with a fake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brisko {

// A call offered for notes, as the controller holds it: the app's key (bundle id or process
// name), its platform word and its label.
struct OfferedCall {
    std::string app_key;
    std::string platform;
    std::string label;
};

class MeetingCommands {
  public:
    virtual ~MeetingCommands() = default;

    // A fresh MeetingState as JSON text (the reply body), or the writer's error.
    virtual std::expected<std::string, std::string> snapshot_json() = 0;
    // Whether a session takes notes that a stop would end: not once it is finishing.
    virtual bool is_taking_notes() = 0;
    // Starts notes (through the explainer the first time); nothing when not signed in or when a
    // session already records. A session that is finishing hands its uploads to the background
    // and the new one starts.
    virtual void start_taking_notes(std::optional<OfferedCall> offer) = 0;
    virtual void stop_taking_notes() = 0;
    // Clears the interrupted-call note under the controller's lock.
    virtual void clear_interrupted_note() = 0;
    // Takes the pending offer out under the controller's lock; when `dismiss` and there was one,
    // its app joins the apps not offered again while they keep the microphone.
    virtual std::optional<OfferedCall> take_offer(bool dismiss) = 0;
    virtual void emit_meeting_changed() = 0;
    virtual void on_explainer_answer(bool go) = 0;
    // Writes the person's settings patch to the service; the new MeetingState as JSON text, or
    // one line of error text.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> update_settings(
        nlohmann::json patch) = 0;
};

}  // namespace brisko
