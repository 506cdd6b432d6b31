// Speech passages: sealed into the spool, then uploaded in order until the service has them.
#include "meetings/session.h"

namespace brisko {

std::filesystem::path meeting_spool_dir(const Core&) { return {}; }

std::expected<OfflineSpool, std::string> prepare_spool(const Core&) {
    return std::unexpected("not built");
}

void set_meeting_warning(Meetings&, std::string) {}

boost::asio::awaitable<void> upload_chunks(OfflineSpool, QueueReceiver<SpeechChunk>,
                                           std::shared_ptr<Meetings>, Counter, Counter, Uuid, Uuid,
                                           std::chrono::milliseconds, std::chrono::milliseconds) {
    co_return;
}

TaskHandle start_upload_chunks(OfflineSpool, QueueReceiver<SpeechChunk>, std::shared_ptr<Meetings>,
                               Counter, Counter, Uuid, Uuid) {
    return {};
}

}  // namespace brisko
