// Live speech-to-text: one WebSocket per audio stream.
#include "meetings/session.h"

namespace brisko {

std::uint64_t stream_to_meeting_ms(const AnchorTable&, std::uint64_t t) { return t; }

std::string stt_config_message(const SttSession&, const std::vector<std::string>&) { return "{}"; }

boost::asio::awaitable<void> run_stt_stream(std::shared_ptr<Meetings>, Uuid, Uuid, SttSession,
                                            std::vector<std::string>, meeting_audio::StreamKind,
                                            Counter, QueueReceiver<SttInput>) {
    co_return;
}

}  // namespace brisko
