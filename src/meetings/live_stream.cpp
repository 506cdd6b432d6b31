// Live speech-to-text: one WebSocket per audio stream. Everything of a stream runs on one strand.
// A reader task passes the service's messages on through a one-slot channel, since a Beast read
// can only be stopped by dropping the connection; the stream waits on that channel, its input
// queue and its keepalive timer together and handles each that came, so nothing taken is lost.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <exception>

#include "base/text.h"
#include "core/async.h"
#include "meetings/live_parse.h"
#include "meetings/session.h"
#include "net/websocket.h"

namespace brisko {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::chrono::seconds kTickEvery{15};
// A keepalive goes out on a tick only after this long without a frame.
constexpr std::chrono::seconds kQuietBeforeKeepalive{10};
// The service's answers are a few words each; a larger one is no answer of it.
constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;
constexpr std::string_view kFinalize = R"({"type":"finalize"})";
constexpr std::string_view kKeepalive = R"({"type":"keepalive"})";

using ReadResult = std::expected<net::WsMessage, std::string>;
using Inbox = asio::experimental::channel<void(error_code, ReadResult)>;
using Signal = asio::experimental::channel<void(error_code)>;
using Strand = asio::strand<asio::any_io_executor>;
// Normal end, or the error text the person reads after "Live transcript stopped: ".
using Outcome = std::expected<void, std::string>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_loopback(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            return url.host_ipv4_address().is_loopback();
        case boost::urls::host_type::ipv6:
            return url.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name:
            return text::to_lower(url.host_address()) == "localhost";
        default:
            return false;
    }
}

// The key goes in a header: plain ws:// would hand it to anyone on the path, so it is taken only
// for this machine (the tests' fake service).
std::optional<std::string> url_problem(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "not a valid URL";
    const std::string scheme = text::to_lower(parsed->scheme());
    if (scheme != "wss" && scheme != "ws") return "unsupported URL scheme \"" + scheme + "\"";
    if (!parsed->has_authority() || parsed->host_address().empty()) return "no host in the URL";
    if (scheme == "ws" && !is_loopback(*parsed)) {
        return "the speech-to-text address is not encrypted (ws://)";
    }
    return std::nullopt;
}

// Control characters would end the header (or the request) early.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

// Reads messages until the connection ends; each one waits in the inbox until the stream takes
// it. The last thing passed on is a close or an error.
asio::awaitable<void> read_answers(std::shared_ptr<net::WsConnection> conn,
                                   std::shared_ptr<Inbox> inbox) {
    for (;;) {
        ReadResult message;
        try {
            message = co_await conn->read();
        } catch (const std::exception& e) {
            message = std::unexpected(std::string("the connection failed: ") + e.what());
        }
        const bool last = !message || message->kind == net::WsMessage::Kind::close;
        auto [ec] = co_await inbox->async_send(error_code{}, std::move(message), use_tuple);
        if (ec || last) co_return;
    }
}

class SttStream {
  public:
    SttStream(std::shared_ptr<Meetings> m, Uuid org, Uuid meeting, SttSession session,
              std::vector<std::string> hints, meeting_audio::StreamKind kind, Counter sent,
              QueueReceiver<SttInput> input, Strand strand, std::optional<SignInMark> sign_in)
        : m_(std::move(m)),
          core_(m_->core_ptr()),
          org_(org),
          meeting_(meeting),
          session_(std::move(session)),
          hints_(std::move(hints)),
          name_(meeting_audio::stream_name(kind)),
          sent_(std::move(sent)),
          input_(std::move(input)),
          strand_(std::move(strand)),
          inbox_(std::make_shared<Inbox>(strand_, 1)),
          reader_done_(std::make_shared<Signal>(strand_, 1)),
          tick_(strand_),
          sign_in_(sign_in) {}

    asio::awaitable<void> run() {
        // The uploader first: batches handed over before a failure still reach the service.
        auto queue = make_queue<SegmentBatch>(strand_.get_inner_executor());
        batches_ = std::move(queue.first);
        auto uploaded = make_oneshot<std::uint32_t>(strand_.get_inner_executor());
        asio::co_spawn(
            strand_.get_inner_executor(),
            upload_segments(core_, org_, meeting_, name_, std::move(queue.second), sent_, sign_in_),
            [done = std::make_shared<OneShotSender<std::uint32_t>>(std::move(uploaded.first))](
                std::exception_ptr e, std::uint32_t seq) {
                if (!e) done->send(seq);
            });

        Outcome outcome;
        try {
            outcome = co_await connect();
            if (outcome) outcome = co_await stream();
        } catch (const std::exception& e) {
            outcome = std::unexpected(std::string("the stream failed: ") + e.what());
        }
        co_await drop_connection();

        const double audio_seconds =
            static_cast<double>(samples_sent_ * 1000 / kSttSampleRate) / 1000.0;
        batches_.close();
        const std::uint32_t next_seq = (co_await uploaded.second.receive()).value_or(0);

        if (!outcome) {
            m_->data.lock()->warning = "Live transcript stopped: " + outcome.error();
            emit_meeting_changed(*m_);
            co_return;
        }
        // Tells the service how much audio this stream carried; not retried.
        std::vector<TranscriptSegment> none;
        (void)co_await post_segments(core_, org_, meeting_, name_, std::move(none), audio_seconds,
                                     next_seq, sign_in_);
    }

  private:
    asio::awaitable<Outcome> connect() {
        if (auto problem = url_problem(session_.ws_url)) co_return std::unexpected(*problem);
        if (!valid_header_value(session_.api_key)) co_return std::unexpected("bad key");
        net::WsOptions options;
        options.headers.emplace_back("Authorization", "Bearer " + session_.api_key);
        options.timeout = scaled_limit(*core_, kConnectLimit);
        options.max_message = kMaxAnswer;
        options.tls.extra_ca_pem = core_->extra_ca_pem;
        auto opened = co_await net::ws_connect(session_.ws_url, std::move(options));
        if (!opened) {
            if (opened.error().timed_out) co_return std::unexpected("Soniox didn't answer");
            co_return std::unexpected("couldn't reach Soniox: " + opened.error().text);
        }
        conn_ = std::shared_ptr<net::WsConnection>(std::move(*opened));
        reader_running_ = true;
        asio::co_spawn(strand_, read_answers(conn_, inbox_),
                       [done = reader_done_](std::exception_ptr) { done->try_send(error_code{}); });

        if (auto sent = co_await conn_->write_text(stt_config_message(session_, hints_)); !sent) {
            co_return std::unexpected(sent.error());
        }
        last_send_ = std::chrono::steady_clock::now();
        // The timer's first tick is this one; the next comes a full period later.
        tick_.expires_after(core_->scaled(kTickEvery));
        co_return Outcome{};
    }

    // The sources a streaming turn waits on, in the order they are started.
    enum Source : std::size_t { input, tick, answer };

    asio::awaitable<Outcome> stream() {
        for (;;) {
            if (input_done_) {
                auto [ec, message] = co_await inbox_->async_receive(use_tuple);
                if (ec) co_return std::unexpected("the connection failed: " + ec.message());
                if (auto end = on_answer(std::move(message))) co_return *end;
                continue;
            }
            auto got = co_await make_parallel_group(
                           asio::co_spawn(strand_, input_.receive(), asio::deferred),
                           tick_.async_wait(asio::deferred), inbox_->async_receive(asio::deferred))
                           .async_wait(wait_for_one(), asio::use_awaitable);
            const std::array<std::size_t, 3> order = std::get<0>(got);
            const bool came[] = {!std::get<1>(got), !std::get<3>(got), !std::get<4>(got)};
            // Several can come in together; a value once taken must not be lost, so each that
            // came is handled in the order it did.
            for (const std::size_t source : order) {
                if (!came[source]) continue;
                std::optional<Outcome> end;
                if (source == input) {
                    end = co_await on_input(std::move(std::get<2>(got)));
                } else if (source == tick) {
                    end = co_await on_tick();
                } else {
                    end = on_answer(std::move(std::get<5>(got)));
                }
                if (end) co_return *end;
            }
        }
    }

    asio::awaitable<std::optional<Outcome>> on_input(std::optional<SttInput> next) {
        if (!next || std::holds_alternative<SttEndOfAudio>(*next)) {
            input_done_ = true;
            co_return co_await send_text(std::string());
        }
        if (std::holds_alternative<SttFinalize>(*next)) {
            co_return co_await send_text(std::string(kFinalize));
        }
        auto& frame = std::get<SttSamples>(*next);
        note_frame(anchors_, samples_sent_, frame.ms);
        samples_sent_ += frame.samples.size();
        const auto pcm = meeting_audio::to_pcm_s16le(frame.samples);
        auto sent = co_await conn_->write_binary(std::string(pcm.begin(), pcm.end()));
        if (!sent) co_return std::unexpected(sent.error());
        last_send_ = std::chrono::steady_clock::now();
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Outcome>> on_tick() {
        // No drift; a timer that fell behind fires back to back.
        tick_.expires_at(tick_.expiry() + core_->scaled(kTickEvery));
        if (input_done_) co_return std::nullopt;
        if (std::chrono::steady_clock::now() - last_send_ < core_->scaled(kQuietBeforeKeepalive)) {
            co_return std::nullopt;
        }
        // last_send stays: through a long silence every tick sends one.
        co_return co_await send_text(std::string(kKeepalive));
    }

    asio::awaitable<std::optional<Outcome>> send_text(std::string text) {
        auto sent = co_await conn_->write_text(std::move(text));
        if (!sent) co_return std::unexpected(sent.error());
        co_return std::nullopt;
    }

    std::optional<Outcome> on_answer(ReadResult message) {
        if (!message) return std::unexpected(message.error());
        SegmentBatch batch;
        switch (message->kind) {
            case net::WsMessage::Kind::binary:
                return std::nullopt;
            case net::WsMessage::Kind::close:
                words_.complete(batch);
                hand_over(std::move(batch));
                return Outcome{};
            case net::WsMessage::Kind::text:
                break;
        }
        auto answer = parse_stt_answer(message->data);
        if (answer.error) {
            words_.drop();
            return std::unexpected(std::move(*answer.error));
        }
        for (const auto& word : answer.words) words_.add(word, anchors_, batch);
        if (answer.finished) {
            words_.complete(batch);
            hand_over(std::move(batch));
            return Outcome{};
        }
        hand_over(std::move(batch));
        return std::nullopt;
    }

    void hand_over(SegmentBatch batch) {
        if (!batch.empty()) batches_.send(std::move(batch));
    }

    // No close message: the service has said all it will, or the stream failed.
    asio::awaitable<void> drop_connection() {
        // A reader waiting for the slot is freed only by a cancel: a close wakes waiting
        // receivers, not senders.
        inbox_->cancel();
        inbox_->close();
        if (conn_) conn_->cancel();
        if (reader_running_) co_await reader_done_->async_receive(use_tuple);
    }

    std::shared_ptr<Meetings> m_;
    std::shared_ptr<Core> core_;
    Uuid org_;
    Uuid meeting_;
    SttSession session_;
    std::vector<std::string> hints_;
    std::string name_;
    Counter sent_;
    QueueReceiver<SttInput> input_;
    Strand strand_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<Signal> reader_done_;
    asio::steady_timer tick_;
    QueueSender<SegmentBatch> batches_;
    std::shared_ptr<net::WsConnection> conn_;
    bool reader_running_ = false;

    std::uint64_t samples_sent_ = 0;
    AnchorTable anchors_;
    std::chrono::steady_clock::time_point last_send_{};
    SegmentBuilder words_;
    bool input_done_ = false;
    std::optional<SignInMark> sign_in_;  // segments go out only while it lasts
};

asio::awaitable<void> run_on_strand(std::shared_ptr<Meetings> m, Uuid org, Uuid meeting,
                                    SttSession session, std::vector<std::string> hints,
                                    meeting_audio::StreamKind kind, Counter sent,
                                    QueueReceiver<SttInput> input, Strand strand,
                                    std::optional<SignInMark> sign_in) {
    SttStream stream(std::move(m), org, meeting, std::move(session), std::move(hints), kind,
                     std::move(sent), std::move(input), strand, sign_in);
    co_await stream.run();
}

}  // namespace

asio::awaitable<void> run_stt_stream(std::shared_ptr<Meetings> m, Uuid org, Uuid meeting,
                                     SttSession session, std::vector<std::string> hints,
                                     meeting_audio::StreamKind kind, Counter sent,
                                     QueueReceiver<SttInput> input,
                                     std::optional<SignInMark> sign_in) {
    // The stream keeps its strand to build its timer and channels on, so it makes its own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(
        strand,
        run_on_strand(std::move(m), org, meeting, std::move(session), std::move(hints), kind,
                      std::move(sent), std::move(input), strand, sign_in),
        asio::use_awaitable);
}

}  // namespace brisko
