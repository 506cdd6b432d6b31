// What the rest of the program asks of the meeting notes, which sit above it.
#pragma once

#include "core/sync.h"

namespace brisko {

class NotesHooks {
  public:
    virtual ~NotesHooks() = default;
    // Whether a note-taking session runs.
    virtual bool active() const = 0;
    // Whether that session is finishing: its capture has stopped and its uploads are winding down.
    virtual bool finishing() const = 0;
    // Ends at the service, under the sign-in of this moment, the meetings whose speech a sign-out
    // is about to delete, within a few seconds; a failure is only logged. Runs while the tokens
    // are still there.
    virtual SyncAwaitable<void> end_meetings_before_sign_out() = 0;
    // Stops a running session and forgets the person's meeting data at sign-out.
    virtual void sign_out() = 0;
    // The tray's notes item: start notes by hand, or stop the running session.
    virtual void start_by_hand() = 0;
    virtual void stop() = 0;
};

}  // namespace brisko
