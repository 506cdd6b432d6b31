// Meeting notes as the tray sees them, without the meetings library: whether notes are being
// taken, and whether they are finishing, is the test's to set; the tray's notes actions do
// nothing.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>

#include "core/notes_hooks.h"

namespace brisko::test {

class StubNotes : public NotesHooks {
  public:
    bool active() const override { return taking.load(); }
    bool finishing() const override { return finishing_up.load(); }
    SyncAwaitable<void> end_meetings_before_sign_out() override { co_return; }
    void sign_out() override {}
    void start_by_hand() override {}
    void stop() override {}
    std::atomic<bool> taking{false};
    std::atomic<bool> finishing_up{false};
};

}  // namespace brisko::test
