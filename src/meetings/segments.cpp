// Transcript segments to the service, in order, with retries.
#include "meetings/session.h"

namespace brisko {

std::string segments_body(const std::vector<TranscriptSegment>&, double, std::uint32_t,
                          std::string_view) {
    return "{}";
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> post_segments(
    std::shared_ptr<Core>, Uuid, Uuid, std::string, std::vector<TranscriptSegment>, double,
    std::uint32_t) {
    co_return nlohmann::json::object();
}

boost::asio::awaitable<std::uint32_t> upload_segments(std::shared_ptr<Core>, Uuid, Uuid,
                                                      std::string, QueueReceiver<SegmentBatch>,
                                                      Counter) {
    co_return 0;
}

}  // namespace brisko
