// Meeting notes as the tray sees them, without the meetings library: whether notes are being
// taken is the test's to set; the tray's notes actions do nothing.
#pragma once

#include <atomic>

#include "core/notes_hooks.h"

namespace brisko::test {

class StubNotes : public NotesHooks {
  public:
    bool active() const override { return taking.load(); }
    void sign_out() override {}
    void start_by_hand() override {}
    void stop() override {}
    std::atomic<bool> taking{false};
};

}  // namespace brisko::test
