// The end of a meeting at the service, and the offline flush.
#include "meetings/session.h"

namespace brisko {

std::int64_t now_unix_ms() { return 0; }

void close_window(Core&, const std::string&) {}

boost::asio::awaitable<void> end_meeting(std::shared_ptr<Meetings>, Uuid, Uuid, std::string, bool) {
    co_return;
}

boost::asio::awaitable<void> flush_offline_meeting(std::shared_ptr<Meetings>, TaskHandle, Uuid,
                                                   Uuid, std::string) {
    co_return;
}

}  // namespace brisko
