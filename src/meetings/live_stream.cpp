// Live speech-to-text: one WebSocket per audio stream. Everything of a stream runs on one strand.
// A reader task passes the service's messages on through a one-slot channel, since a Beast read
// can only be stopped by dropping the connection; the stream waits on that channel, its input
// queue and its keepalive timer together and handles each that came, so nothing taken is lost.
//
// A connection that fails or ends while the meeting records is replaced: after a back-off the
// stream asks the service for a fresh session and connects again, and its one uploader goes on
// numbering the batches. Each try runs as a task of its own that the stream can walk away from,
// so the end of the meeting is never held up by a connection that is still being opened. Only
// what a new connection may mend is tried again; anything else (a refused key, an unusable
// address, an error of the service that would only come again) ends the live transcript.
//
// No speech is lost on the way: what comes while the stream is away, and after its transcript
// has ended for good, goes to the meeting's passage uploader, cut as passages are; and the audio
// sent since the service's last final word is held, so a connection lost before those words came
// back hands it over as well.
#include "meetings/session.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <exception>
#include <random>

#include "auth/session.h"
#include "base/text.h"
#include "core/async.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/wake.h"
#include "meetings/live_parse.h"
#include "meetings/log_target.h"
#include "net/websocket.h"

namespace brisko {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kConnectLimit{15};
// A connection that stayed up this long was not flapping: the next loss starts the waits over.
// So does one that carried words, however short it was.
constexpr std::chrono::seconds kSteadyAfter{30};
// After an outage, a reopened connection that has stayed open this long is taken as working
// although no words came on it (the stream may have nothing to hear): its warning goes. Taken at
// the keepalive tick, the first one of which comes as long after the opening.
constexpr std::chrono::seconds kWorkingAfter{15};
constexpr std::chrono::seconds kTickEvery{15};
// A keepalive goes out on a tick only after this long without a frame.
constexpr std::chrono::seconds kQuietBeforeKeepalive{10};
// After a failed send, how long the reader may take to bring what the service said last.
constexpr std::chrono::seconds kLastAnswersWait{5};
// After the end of the audio, how long the service may take to give its last words before the
// audio they are missing goes as passages, so the meeting's uploads can end.
constexpr std::chrono::seconds kLastWordsWait{30};
// The service's answers are a few words each; a larger one is no answer of it.
constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;
constexpr std::string_view kFinalize = R"({"type":"finalize"})";
constexpr std::string_view kKeepalive = R"({"type":"keepalive"})";

using ReadResult = std::expected<net::WsMessage, std::string>;
using Inbox = asio::experimental::channel<void(error_code, ReadResult)>;
using Strand = asio::strand<asio::any_io_executor>;
// Why a connection ended short of its normal end: the text the person reads after "Live
// transcript stopped: ", and whether a new connection may mend it.
struct Failure {
    std::string text;
    bool mendable = true;
};
using Outcome = std::expected<void, Failure>;
Outcome failure(std::string text, bool mendable = true) {
    return std::unexpected(Failure{std::move(text), mendable});
}
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "Soniox closed the connection (1008: its reason)".
std::string close_text(const net::WsMessage& close) {
    std::string text = "Soniox closed the connection (";
    text += close.close_code ? std::to_string(*close.close_code) : std::string("no code");
    if (!close.data.empty()) text += ": " + close.data;
    return text + ")";
}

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

using Connection = std::shared_ptr<net::WsConnection>;

// Opens the WebSocket of one session. A timeout or a connection that failed may go better the
// next time; an unusable address or key, or an upgrade the service refused for good, would not.
asio::awaitable<std::expected<Connection, Failure>> open_connection(std::shared_ptr<Core> core,
                                                                    SttSession session) {
    if (auto problem = url_problem(session.ws_url)) {
        co_return std::unexpected(Failure{std::move(*problem), false});
    }
    if (!valid_header_value(session.api_key)) co_return std::unexpected(Failure{"bad key", false});
    net::WsOptions options;
    options.headers.emplace_back("Authorization", "Bearer " + session.api_key);
    options.timeout = scaled_limit(*core, kConnectLimit);
    options.max_message = kMaxAnswer;
    options.tls.extra_ca_pem = core->extra_ca_pem;
    auto opened = co_await net::ws_connect(session.ws_url, std::move(options));
    if (!opened) {
        const net::WsOpenError& e = opened.error();
        if (e.timed_out) co_return std::unexpected(Failure{"Soniox didn't answer"});
        const bool mendable = !e.refused_status || stt_status_mendable(*e.refused_status);
        co_return std::unexpected(Failure{"couldn't reach Soniox: " + e.text, mendable});
    }
    co_return Connection(std::move(*opened));
}

struct Opened {
    SttSession session;
    Connection conn;
};
// A try that gave no connection: why, and whether the service has no session left to give.
struct NotOpened {
    Failure failure;
    bool last = false;
};
using TryResult = std::expected<Opened, NotOpened>;

// One try at a connection. It lives on the stream's strand; the stream may walk away from it
// (abandoned), and then whatever it opened is dropped.
struct Try {
    explicit Try(const Strand& strand) : wait(strand), result(strand, 1) {}
    ProgramTimer wait;
    asio::experimental::channel<void(error_code, TryResult)> result;
    bool abandoned = false;
};

struct TryArgs {
    std::shared_ptr<Core> core;
    Uuid org;
    Uuid meeting;
    std::string stream;
    std::optional<SttSession> given;  // none: ask the service for a fresh session
    std::chrono::nanoseconds wait{0};
    std::optional<SignInMark> sign_in;  // a fresh session only for the sign-in the stream began in
};

asio::awaitable<TryResult> try_steps(std::shared_ptr<Try> t, TryArgs args) {
    if (args.wait.count() > 0) {
        t->wait.expires_after(args.wait);
        co_await t->wait.async_wait(use_tuple);
        if (t->abandoned) co_return std::unexpected(NotOpened{{}, true});
    }
    SttSession session;
    if (args.given) {
        session = std::move(*args.given);
    } else {
        auto fresh = co_await create_stt_session(args.core, args.org, args.meeting, args.stream,
                                                 args.sign_in);
        if (t->abandoned) co_return std::unexpected(NotOpened{{}, true});
        if (!fresh) {
            const ApiError& e = fresh.error();
            // As the uploaders do: a refreshed sign-in serves the next try.
            if (e.kind == ApiError::Kind::Unauthorized) (void)co_await refresh_session(args.core);
            const bool last = e.kind == ApiError::Kind::Refused;
            co_return std::unexpected(NotOpened{
                {"couldn't get a new speech-to-text session: " + api_error_display(e)}, last});
        }
        if (!*fresh) co_return std::unexpected(NotOpened{{"no new speech-to-text session"}, true});
        session = std::move(**fresh);
    }
    auto conn = co_await open_connection(args.core, session);
    if (!conn) co_return std::unexpected(NotOpened{std::move(conn.error()), false});
    co_return Opened{std::move(session), std::move(*conn)};
}

asio::awaitable<void> run_try(std::shared_ptr<Try> t, TryArgs args) {
    TryResult result;
    try {
        result = co_await try_steps(t, std::move(args));
    } catch (const std::exception& e) {
        result = std::unexpected(NotOpened{{std::string("the stream failed: ") + e.what()}, false});
    }
    if (!t->abandoned) {
        // Sent, not tried: once a receive on it was cancelled, this Asio's channel refuses a
        // try_send even with room in its buffer, and the result would be lost.
        auto [ec] = co_await t->result.async_send(error_code{}, result, use_tuple);
        if (!ec) co_return;
    }
    if (result) result->conn->cancel();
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
              QueueReceiver<SttInput> input, Strand strand, std::optional<SignInMark> sign_in,
              PassageRoad road)
        : m_(std::move(m)),
          core_(m_->core_ptr()),
          org_(org),
          meeting_(meeting),
          session_(std::move(session)),
          hints_(std::move(hints)),
          name_(meeting_audio::stream_name(kind)),
          slot_(kind == meeting_audio::StreamKind::Microphone ? 0 : 1),
          sent_(std::move(sent)),
          input_(std::move(input)),
          strand_(std::move(strand)),
          tick_(strand_),
          kept_(kind, std::move(road)),
          sign_in_(sign_in) {}

    asio::awaitable<void> run() {
        // The uploader first: batches handed over before a failure still reach the service. It
        // serves every connection of the stream, so sequence numbers run on across reconnects.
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
            outcome = co_await live();
        } catch (const std::exception& e) {
            outcome = failure(std::string("the stream failed: ") + e.what());
        }
        co_await drop_connection();
        // Final words are final, however the stream ended.
        complete_words();
        kept_.connection_ended(finished_);
        keep_held();
        if (!outcome) {
            if (!input_done_) {
                log::warn(kMeetingsLog, "live transcript stopped",
                          {{"stream", name_}, {"error", outcome.error().text}});
            }
            show(LiveNews{LiveNews::Kind::stopped, outcome.error().text, false});
        } else {
            clear_dropped();
        }
        // The meeting still records: the rest of its speech goes as passages.
        if (!input_done_ && kept_.has_road()) co_await keep_rest();
        if (kept_.given()) {
            kept_.close();
            log::info(kMeetingsLog, "live speech kept as passages",
                      {{"stream", name_}, {"passages", kept_.passages()}});
        }

        const double audio_seconds =
            static_cast<double>(samples_sent_ * 1000 / kSttSampleRate) / 1000.0;
        batches_.close();
        const std::uint32_t next_seq = (co_await uploaded.second.receive()).value_or(0);
        if (!outcome) co_return;
        // Tells the service how much audio this stream carried; not retried.
        std::vector<TranscriptSegment> none;
        (void)co_await post_segments(core_, org_, meeting_, name_, std::move(none), audio_seconds,
                                     next_seq, sign_in_);
    }

  private:
    // Connections one after another while the meeting records: how the stream ends.
    asio::awaitable<Outcome> live() {
        std::optional<SttSession> given = std::move(session_);
        std::chrono::nanoseconds wait{0};
        for (;;) {
            if (auto end = co_await open(std::move(given), wait)) co_return *end;
            given.reset();
            if (away_) back();
            auto outcome = co_await stream();
            co_await drop_connection();
            complete_words();
            kept_.connection_ended(finished_);
            // Input taken together with the connection's end: after the frames the connection
            // held, in the order they came; an end of the audio among it ends the stream.
            keep_held();
            if (input_done_) co_return outcome;
            // What no new connection can mend ends the transcript.
            if (!outcome && !outcome.error().mendable) co_return outcome;
            // The meeting still records: this connection is lost, not the transcript.
            if (carried_words_ || ProgramClock::now() - opened_at_ >= core_->scaled(kSteadyAfter)) {
                retries_ = 0;
            }
            last_ = outcome;
            lost(outcome ? std::string("the service ended the connection") : outcome.error().text);
            wait = next_wait();
        }
    }

    std::chrono::nanoseconds next_wait() {
        const auto base = stt_retry_base(retries_);
        ++retries_;
        return stt_retry_wait(core_->scaled(base),
                              std::uniform_real_distribution<>(0.0, 1.0)(rng_));
    }

    // Tries until a connection is open (nothing returned). Frames that come meanwhile go as
    // passages; the end of the audio ends the stream at once, whatever the
    // try is waiting for, with the last connection's outcome. So does a service that has no
    // session left to give, and a try that failed for good (with its own failure). Only the
    // first connection is waited for: what comes before it, the end included, goes out once it
    // is open.
    asio::awaitable<std::optional<Outcome>> open(std::optional<SttSession> given,
                                                 std::chrono::nanoseconds wait) {
        bool end_held = false;
        for (;;) {
            auto t = std::make_shared<Try>(strand_);
            asio::co_spawn(
                strand_,
                run_try(t, TryArgs{core_, org_, meeting_, name_, std::move(given), wait, sign_in_}),
                asio::detached);
            given.reset();
            for (;;) {
                std::optional<TryResult> result;
                if (end_held) {
                    auto [ec, r] = co_await t->result.async_receive(use_tuple);
                    if (ec) co_return last_;
                    result = std::move(r);
                } else {
                    auto got = co_await make_parallel_group(
                                   asio::co_spawn(strand_, input_.receive(), asio::deferred),
                                   t->result.async_receive(asio::deferred))
                                   .async_wait(wait_for_one(), asio::use_awaitable);
                    if (!std::get<1>(got)) {
                        auto& next = std::get<2>(got);
                        const bool end = !next || std::holds_alternative<SttEndOfAudio>(*next);
                        if (holding_) {
                            held_.push_back(end ? SttInput(SttEndOfAudio{}) : std::move(*next));
                            end_held = end;
                        } else if (!end) {
                            if (auto* frame = std::get_if<SttSamples>(&*next)) kept_.keep(*frame);
                        } else {
                            input_done_ = true;
                            t->abandoned = true;
                            t->wait.cancel();
                            // Frees a result already on its way, and refuses a later one.
                            t->result.cancel();
                            t->result.close();
                            // A connection opened at the same moment goes with the try.
                            co_return last_;
                        }
                    }
                    if (!std::get<3>(got)) result = std::move(std::get<4>(got));
                }
                if (!result) continue;  // only a frame came
                if (*result) {
                    auto failed = co_await start(std::move(**result));
                    if (!failed) {
                        holding_ = false;
                        // Speech goes live again from the next frame.
                        kept_.cut();
                        co_return std::nullopt;
                    }
                    co_await drop_connection();
                    last_ = *failed;
                } else if (!result->error().failure.mendable) {
                    co_return Outcome(std::unexpected(std::move(result->error().failure)));
                } else if (result->error().last) {
                    if (away_) {
                        log::info(kMeetingsLog, "live transcript not reopened",
                                  {{"stream", name_}, {"reason", result->error().failure.text}});
                    }
                    co_return last_;
                } else {
                    last_ = std::unexpected(std::move(result->error().failure));
                }
                // The audio ended before the first connection could open: nothing to reopen.
                if (end_held) {
                    input_done_ = true;
                    co_return last_;
                }
                lost(last_.error().text);
                break;
            }
            wait = next_wait();
        }
    }

    // A fresh connection: its reader, the configuration, and the service's clock from zero.
    asio::awaitable<std::optional<Outcome>> start(Opened opened) {
        conn_ = std::move(opened.conn);
        inbox_ = std::make_shared<Inbox>(strand_, 1);
        taken_.reset();
        reader_done_ = std::make_shared<Wake>(strand_);
        reader_running_ = true;
        asio::co_spawn(strand_, read_answers(conn_, inbox_),
                       [done = reader_done_](std::exception_ptr) { done->signal(); });

        if (auto sent = co_await conn_->write_text(stt_config_message(opened.session, hints_));
            !sent) {
            co_return failure(sent.error());
        }
        last_send_ = ProgramClock::now();
        anchors_.clear();
        connection_samples_ = 0;
        finished_ = false;
        carried_words_ = false;
        // The timer's first tick is this one; the next comes a full period later.
        opened_at_ = ProgramClock::now();
        tick_.expires_at(opened_at_ + core_->scaled(kTickEvery));
        co_return std::nullopt;
    }

    // The person sees that the transcript is away, from the first failure of an outage until a
    // connection works again.
    void lost(const std::string& why) {
        // What waited for the first connection goes as passages, as what comes while away does.
        keep_held();
        holding_ = false;
        if (!away_) {
            log::warn(kMeetingsLog, "live transcript dropped; reconnecting",
                      {{"stream", name_}, {"error", why}});
        }
        away_ = true;
        outage_ = true;
        show(LiveNews{LiveNews::Kind::dropped, {}, false});
    }

    // A connection is open again. The warning stays until it works (it carries words, or stays
    // open a while): a service that ends every connection it takes is still away.
    void back() {
        away_ = false;
        log::info(kMeetingsLog, "live transcript reconnected", {{"stream", name_}});
    }

    // A connection works after an outage: the transcript is back.
    void working_again() {
        outage_ = false;
        clear_dropped();
    }

    // Frames held for a first connection that did not open go as passages; an end of the audio
    // among them is the end.
    void keep_held() {
        for (auto& next : std::exchange(held_, {})) {
            if (auto* frame = std::get_if<SttSamples>(&next)) {
                kept_.keep(*frame);
            } else if (std::holds_alternative<SttEndOfAudio>(next)) {
                input_done_ = true;
            }
        }
    }

    // After the transcript has ended for good: the speech of the rest of the meeting.
    asio::awaitable<void> keep_rest() {
        for (;;) {
            auto next = co_await input_.receive();
            if (!next || std::holds_alternative<SttEndOfAudio>(*next)) {
                input_done_ = true;
                co_return;
            }
            if (auto* frame = std::get_if<SttSamples>(&*next)) kept_.keep(*frame);
        }
    }

    // What the HUD says of this stream. An earlier meeting's stream, still draining after new
    // notes took over, keeps out of their HUD.
    void show(std::optional<LiveNews> news) {
        {
            auto d = m_->data.lock();
            // The rest of a stopped transcript's speech goes up as passages while their uploader
            // runs. Asked under the lock, so an uploader ending now finds this news when it takes
            // the "audio kept" back.
            if (news && news->kind == LiveNews::Kind::stopped) news->kept = kept_.keeping();
            auto& shown = d->live_news[slot_];
            if (another_meeting_runs(*d, meeting_) || shown == news) return;
            shown = std::move(news);
        }
        emit_meeting_changed(*m_);
    }

    // Takes away this stream's dropped warning; a stopped transcript stays said.
    void clear_dropped() {
        bool dropped = false;
        {
            auto d = m_->data.lock();
            const auto& shown = d->live_news[slot_];
            dropped = shown && shown->kind == LiveNews::Kind::dropped;
        }
        if (dropped) show(std::nullopt);
    }

    // The sources a streaming turn waits on, in the order they are started.
    enum Source : std::size_t { input, tick, answer };

    asio::awaitable<Outcome> stream() {
        while (!held_.empty()) {
            SttInput next = std::move(held_.front());
            held_.pop_front();
            if (auto end = co_await on_input(std::move(next))) co_return *end;
        }
        std::optional<ProgramTimer> last_words;
        for (;;) {
            if (input_done_ && kept_.has_road()) {
                // The meeting's uploads wait for this stream's passages: past the wait, the
                // audio whose words have not come goes as passages, and the words that still
                // come are taken all the same.
                using namespace asio::experimental::awaitable_operators;
                if (!last_words) last_words.emplace(strand_, core_->scaled(kLastWordsWait));
                auto got = co_await (inbox_->async_receive(use_tuple) ||
                                     last_words->async_wait(use_tuple));
                if (got.index() == 1) {
                    kept_.close();
                    continue;
                }
                auto [ec, message] = std::move(std::get<0>(got));
                if (ec) co_return failed("the connection failed: " + ec.message());
                if (auto end = on_answer(std::move(message))) co_return *end;
                continue;
            }
            if (input_done_) {
                auto [ec, message] = co_await inbox_->async_receive(use_tuple);
                if (ec) co_return failed("the connection failed: " + ec.message());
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
            // came is handled in the order it did. An answer that came with a send which then
            // fails is the reader's and is handled by the failed send first (it may be the
            // reader's last one, which says why the connection ended).
            if (came[answer]) taken_ = std::move(std::get<5>(got));
            // Input that came together with the connection's end is handled after it (in
            // live()): a frame goes as a passage, the end of the audio ends the stream.
            std::optional<std::optional<SttInput>> unhandled;
            if (came[input]) unhandled = std::move(std::get<2>(got));
            for (const std::size_t source : order) {
                if (!came[source]) continue;
                std::optional<Outcome> end;
                if (source == input) {
                    auto next = std::move(*unhandled);
                    unhandled.reset();
                    end = co_await on_input(std::move(next));
                } else if (source == tick) {
                    end = co_await on_tick();
                } else if (auto message = take_answer()) {
                    end = on_answer(std::move(*message));
                }
                if (!end) continue;
                if (unhandled) {
                    held_.push_back(*unhandled ? std::move(**unhandled)
                                               : SttInput(SttEndOfAudio{}));
                }
                co_return *end;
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
        // The service's clock counts the samples of this connection only.
        note_frame(anchors_, connection_samples_, frame.ms);
        connection_samples_ += frame.samples.size();
        samples_sent_ += frame.samples.size();
        // Held until the service's words for it come back.
        kept_.sent(frame, connection_samples_ * 1000 / kSttSampleRate);
        const auto pcm = meeting_audio::to_pcm_s16le(frame.samples);
        auto sent = co_await conn_->write_binary(std::string(pcm.begin(), pcm.end()));
        if (!sent) co_return co_await send_failed(sent.error());
        last_send_ = ProgramClock::now();
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Outcome>> on_tick() {
        // No drift; a timer that fell behind fires back to back.
        tick_.expires_at(tick_.expiry() + core_->scaled(kTickEvery));
        // Open this long and still answering: working, even with nothing to hear.
        if (outage_ && ProgramClock::now() - opened_at_ >= core_->scaled(kWorkingAfter)) {
            working_again();
        }
        if (input_done_) co_return std::nullopt;
        if (ProgramClock::now() - last_send_ < core_->scaled(kQuietBeforeKeepalive)) {
            co_return std::nullopt;
        }
        // last_send stays: through a long silence every tick sends one.
        co_return co_await send_text(std::string(kKeepalive));
    }

    asio::awaitable<std::optional<Outcome>> send_text(std::string text) {
        auto sent = co_await conn_->write_text(std::move(text));
        if (!sent) co_return co_await send_failed(sent.error());
        co_return std::nullopt;
    }

    // A send failed. A connection that ended fails the send under way while what the service said
    // last may still be on its way in (in the socket, or read but not yet in the inbox): the
    // reader's answers are taken until its own last one, which says why the connection ended,
    // within a few seconds for a reader that doesn't end.
    asio::awaitable<std::optional<Outcome>> send_failed(std::string text) {
        using namespace asio::experimental::awaitable_operators;
        if (auto message = take_answer()) {
            if (auto end = on_answer(std::move(*message))) co_return end;
        }
        ProgramTimer limit(strand_, core_->scaled(kLastAnswersWait));
        for (;;) {
            auto got = co_await (inbox_->async_receive(use_tuple) || limit.async_wait(use_tuple));
            if (got.index() == 1) break;
            auto [ec, message] = std::move(std::get<0>(got));
            if (ec) break;
            if (auto end = on_answer(std::move(message))) co_return end;
        }
        co_return failed(std::move(text));
    }

    // A read or a send failed. Words the service already gave as final are kept, whatever the
    // failure: their audio is no longer held.
    Outcome failed(std::string text) {
        complete_words();
        return failure(std::move(text));
    }

    // Hands over the half-built segment.
    void complete_words() {
        SegmentBatch batch;
        words_.complete(batch);
        hand_over(std::move(batch));
    }

    std::optional<Outcome> on_answer(ReadResult message) {
        if (!message) {
            // The connection ended without a close frame. After the end of the audio that is
            // the service done; before it, the connection was lost.
            const bool ended = conn_->peer_gone();
            auto outcome = failed(std::move(message.error()));
            if (ended && input_done_) return Outcome{};
            return outcome;
        }
        SegmentBatch batch;
        switch (message->kind) {
            case net::WsMessage::Kind::binary:
                return std::nullopt;
            case net::WsMessage::Kind::close:
                words_.complete(batch);
                hand_over(std::move(batch));
                // While the audio goes on a close loses the connection; some closes say that a
                // new one would fare no better.
                if (!input_done_ && !stt_close_mendable(message->close_code)) {
                    return failure(close_text(*message), false);
                }
                return Outcome{};
            case net::WsMessage::Kind::text:
                break;
        }
        auto answer = parse_stt_answer(message->data);
        if (answer.error) {
            // The words given before it are final all the same; the audio after them goes as
            // passages once the connection is dropped.
            complete_words();
            return failure(std::move(*answer.error), stt_status_mendable(answer.error_code));
        }
        const std::uint64_t audio_ms = samples_sent_ * 1000 / kSttSampleRate;
        std::uint64_t heard = 0;
        bool spoken = false;
        for (const auto& word : answer.words) {
            words_.add(word, anchors_, audio_ms, batch);
            heard = std::max(heard, word.end_ms);
            if (word.text != "<fin>" && word.text != "<end>") spoken = true;
        }
        if (heard > 0) kept_.heard_up_to(heard);
        if (spoken) carried_words_ = true;
        if (spoken && outage_) working_again();
        if (answer.finished) {
            finished_ = true;
            words_.complete(batch);
            hand_over(std::move(batch));
            return Outcome{};
        }
        hand_over(std::move(batch));
        return std::nullopt;
    }

    std::optional<ReadResult> take_answer() { return std::exchange(taken_, std::nullopt); }

    void hand_over(SegmentBatch batch) {
        if (!batch.empty()) batches_.send(std::move(batch));
    }

    // No close message: the service has said all it will, or the stream failed.
    asio::awaitable<void> drop_connection() {
        if (!conn_) co_return;
        // A reader waiting for the slot is freed only by a cancel: a close wakes waiting
        // receivers, not senders.
        inbox_->cancel();
        inbox_->close();
        conn_->cancel();
        if (reader_running_) co_await reader_done_->wait();
        reader_running_ = false;
        conn_.reset();
    }

    std::shared_ptr<Meetings> m_;
    std::shared_ptr<Core> core_;
    Uuid org_;
    Uuid meeting_;
    SttSession session_;
    std::vector<std::string> hints_;
    std::string name_;
    std::size_t slot_;  // the stream's place in the HUD's live news
    Counter sent_;
    QueueReceiver<SttInput> input_;
    Strand strand_;
    std::shared_ptr<Inbox> inbox_;
    // An answer taken from the inbox and not yet handled.
    std::optional<ReadResult> taken_;
    std::shared_ptr<Wake> reader_done_;
    ProgramTimer tick_;
    QueueSender<SegmentBatch> batches_;
    Connection conn_;
    bool reader_running_ = false;

    std::uint64_t samples_sent_ = 0;        // all connections: the stream's length
    std::uint64_t connection_samples_ = 0;  // this connection: the service's clock
    AnchorTable anchors_;
    ProgramClock::time_point last_send_{};
    SegmentBuilder words_;
    bool input_done_ = false;

    KeptSpeech kept_;            // speech for passages
    bool finished_ = false;      // the service said it has sent everything on this connection
    std::deque<SttInput> held_;  // taken as the first connection opens, or with a connection's end
    bool holding_ = true;        // until it is open, or failed: later, speech while away is kept
    Outcome last_;               // how the last connection, or try, ended
    bool outage_ = false;        // the dropped warning is up, until a connection works again
    bool away_ = false;          // no connection is open since the last one was lost
    unsigned retries_ = 0;       // tries since the last steady connection
    ProgramClock::time_point opened_at_{};          // the connection open now, or last
    bool carried_words_ = false;                    // it has carried words
    std::minstd_rand rng_{std::random_device{}()};  // draws the back-off's spread
    std::optional<SignInMark> sign_in_;             // segments go out only while it lasts
};

asio::awaitable<void> run_on_strand(std::shared_ptr<Meetings> m, Uuid org, Uuid meeting,
                                    SttSession session, std::vector<std::string> hints,
                                    meeting_audio::StreamKind kind, Counter sent,
                                    QueueReceiver<SttInput> input, Strand strand,
                                    std::optional<SignInMark> sign_in, PassageRoad road) {
    SttStream stream(std::move(m), org, meeting, std::move(session), std::move(hints), kind,
                     std::move(sent), std::move(input), strand, sign_in, std::move(road));
    co_await stream.run();
}

}  // namespace

asio::awaitable<void> run_stt_stream(std::shared_ptr<Meetings> m, Uuid org, Uuid meeting,
                                     SttSession session, std::vector<std::string> hints,
                                     meeting_audio::StreamKind kind, Counter sent,
                                     QueueReceiver<SttInput> input,
                                     std::optional<SignInMark> sign_in, PassageRoad road) {
    // The stream keeps its strand to build its timer and channels on, so it makes its own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(
        strand,
        run_on_strand(std::move(m), org, meeting, std::move(session), std::move(hints), kind,
                      std::move(sent), std::move(input), strand, sign_in, std::move(road)),
        asio::use_awaitable);
}

}  // namespace brisko
