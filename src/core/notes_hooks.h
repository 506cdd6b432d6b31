// What the rest of the program asks of the meeting notes, which sit above it.
#pragma once

namespace brisko {

class NotesHooks {
  public:
    virtual ~NotesHooks() = default;
    // Whether a note-taking session runs.
    virtual bool active() const = 0;
    // Stops a running session and forgets the person's meeting data at sign-out.
    virtual void sign_out() = 0;
    // The tray's notes item: start notes by hand, or stop the running session.
    virtual void start_by_hand() = 0;
    virtual void stop() = 0;
};

}  // namespace brisko
