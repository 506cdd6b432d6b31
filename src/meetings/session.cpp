// One meeting session: capture, the two modes, and the finish.
#include "meetings/session.h"

namespace brisko {

boost::asio::awaitable<void> run_meeting_session(std::shared_ptr<Meetings>,
                                                 std::optional<CallApp>) {
    co_return;
}

void end_session_with_error(Meetings&, std::string) {}
void set_session_finishing(Meetings&) {}
std::string wav_passage(std::span<const float>) { return {}; }
std::string microphone_failure_text(std::string_view) { return {}; }
std::shared_ptr<SessionRunner> make_session_runner() { return nullptr; }

}  // namespace brisko
