// One device session: open, greet, wait for ready, then carry messages both ways until the
// connection ends. Everything of a session runs on one strand. A reader passes incoming frames
// on, a watcher the reconnect signal, and timers their turns, all through one inbox that the
// session takes events from one at a time; once ready, a writer alone sends the outbox's texts,
// which any thread may push.
#include "bridge/bridge.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <tuple>
#include <variant>

#include "auth/session.h"
#include "core/app_state.h"
#include "core/async.h"
#include "core/core.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/queue.h"
#include "core/runtime.h"
#include "net/websocket.h"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Our close frame is sent and the service's answer is not awaited. The frame is small enough to
// leave with the first write attempt; this limit only cuts the wait for the answer short.
constexpr std::chrono::milliseconds kCloseAnswerLimit{1};

// What the session's inbox carries: what its helpers saw, handled one at a time in arrival order.
using ReadResult = std::expected<net::WsMessage, std::string>;  // a frame, or the read's end
struct ControlFrame {};  // a ping or pong from the service: a sign of life while ready is awaited
struct ResetSignal {};   // the reconnect signal fired
struct PingDue {};
struct TokenCheckDue {};
struct TokenRefreshed {
    std::expected<std::string, AuthError> token;
};
struct WriteFailed {};
using Event = std::variant<ReadResult, ControlFrame, ResetSignal, PingDue, TokenCheckDue,
                           TokenRefreshed, WriteFailed>;

// A text to send, or none: the session ends and the writer stops.
using Outgoing = std::optional<std::string>;

std::atomic<std::size_t> g_live_tasks{0};

struct LiveTask {
    LiveTask() { g_live_tasks.fetch_add(1); }
    ~LiveTask() { g_live_tasks.fetch_sub(1); }
    LiveTask(const LiveTask&) = delete;
    LiveTask& operator=(const LiveTask&) = delete;
};

// The coroutines a session runs beside itself, all on its strand. The session awaits every one
// before it returns, so they may use its objects freely.
class Helpers {
  public:
    using Id = std::uint64_t;

    explicit Helpers(const Strand& strand) : strand_(strand), changed_(strand) {}

    // `stop`, when given, cancels the task. The others end on their own when the session lets
    // them: the reader with the connection, the writer at the session's end marker, a token
    // refresh with its answer.
    Id start(asio::awaitable<void> task, asio::cancellation_signal* stop = nullptr) {
        const Id id = next_id_++;
        running_.insert(id);
        auto done = [this, id](std::exception_ptr) {
            running_.erase(id);
            changed_.cancel();
        };
        if (stop) {
            asio::co_spawn(strand_, counted(std::move(task)),
                           asio::bind_cancellation_slot(stop->slot(), std::move(done)));
        } else {
            asio::co_spawn(strand_, counted(std::move(task)), std::move(done));
        }
        return id;
    }

    asio::awaitable<void> join(Id id) {
        while (running_.contains(id)) co_await wait_for_change();
    }

    asio::awaitable<void> join_all() {
        while (!running_.empty()) co_await wait_for_change();
    }

  private:
    static asio::awaitable<void> counted(asio::awaitable<void> task) {
        LiveTask live;
        co_await std::move(task);
    }

    asio::awaitable<void> wait_for_change() {
        changed_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await changed_.async_wait(use_tuple);  // a task's end cancels the wait
    }

    Strand strand_;
    asio::steady_timer changed_;
    std::set<Id> running_;
    Id next_id_ = 1;  // 0 names no task
};

class Session {
  public:
    Session(std::shared_ptr<Core> core, Strand strand, Uuid device_id, std::string access_token,
            IncomingHandlers handlers)
        : core_(std::move(core)),
          strand_(std::move(strand)),
          device_id_(device_id),
          access_token_(std::move(access_token)),
          handlers_(std::move(handlers)),
          helpers_(strand_) {
        std::tie(inbox_tx_, inbox_) = make_queue<Event>(strand_);
    }

    asio::awaitable<BridgeOutcome> run() {
        // Counted as open until the socket has been closed, however run() ends.
        struct Open {
            explicit Open(Core& c) : core(c) { core.device_sessions.fetch_add(1); }
            ~Open() {
                core.device_sessions.fetch_sub(1);
                core.device_session_closed.notify_waiters();
            }
            Core& core;
        } open(*core_);
        // A sign-out from the very start on ends the session, also while it is still opening:
        // the watcher must be listening before anything else happens.
        helpers_.start(watch_reset(), &watcher_stop_);
        co_await asio::post(strand_, asio::use_awaitable);

        BridgeOutcome outcome;
        try {
            outcome = co_await until_ready();
            if (ready_) outcome = co_await ready_loop();
        } catch (const std::exception& e) {
            log::warn(kBridgeLogTarget, "the device session failed",
                      {{"error", std::string(e.what())}});
            outcome =
                ready_ ? BridgeOutcome::dropped_after_ready : BridgeOutcome::dropped_before_ready;
        }
        co_await finish();
        co_return outcome;
    }

  private:
    // Opening, greeting and the wait for ready. Sets ready_ when the service said ready; the
    // outcome is then meaningless.
    asio::awaitable<BridgeOutcome> until_ready() {
        // A sign-out while the loop fetched the token or registered woke nobody: the watcher was
        // not listening yet. Now that it is, one look at the session covers that gap.
        if (!has_session(*core_)) co_return BridgeOutcome::reconnect_now;
        // While the socket opens only the reconnect signal can come in.
        auto opened = co_await (open_and_greet() || inbox_.receive());
        if (reset_seen_ || opened.index() == 1) co_return BridgeOutcome::reconnect_now;
        if (auto failed = std::get<0>(opened)) co_return *failed;
        helpers_.start(read_frames());
        co_return co_await wait_for_ready();
    }

    // Steps that end the session when they fail, with the outcome they give.
    asio::awaitable<std::optional<BridgeOutcome>> open_and_greet() {
        net::WsOptions options;
        options.timeout = scaled_limit(*core_, kOpenLimit);
        options.max_message = kMaxDeviceMessage;
        options.tls.extra_ca_pem = core_->extra_ca_pem;
        options.on_control = [inbox = inbox_tx_] { inbox.send(ControlFrame{}); };
        auto opened = co_await net::ws_connect(device_socket_url(core_->config.api_url), options);
        if (!opened) {
            // A sign-out that cut the opening short is no failure to log.
            if (!opened.error().timed_out && !reset_seen_) {
                log::debug(kBridgeLogTarget, "device socket didn't open",
                           {{"error", opened.error().text}});
            }
            co_return BridgeOutcome::dropped_before_ready;
        }
        conn_ = std::shared_ptr<net::WsConnection>(std::move(*opened));

        const Prefs prefs = core_->prefs.get();
        const auto hello = hello_message(access_token_, prefs, device_id_, os_version_text());
        if (!co_await conn_->write_text(hello)) co_return BridgeOutcome::dropped_before_ready;
        co_return std::nullopt;
    }

    asio::awaitable<BridgeOutcome> wait_for_ready() {
        ProgramTimer silence(strand_);
        for (;;) {
            // Every frame restarts the wait, pings and pongs included; a request now is lost.
            // A frame that comes just as the 15 s run out may be dropped: the session ends then.
            silence.expires_after(core_->scaled(kOpenLimit));
            auto got = co_await (inbox_.receive() || silence.async_wait(asio::use_awaitable));
            if (reset_seen_) co_return BridgeOutcome::reconnect_now;
            if (got.index() == 1) co_return BridgeOutcome::dropped_before_ready;  // silence
            auto& event = std::get<0>(got);
            auto* frame = event ? std::get_if<ReadResult>(&*event) : nullptr;
            if (!frame) continue;  // a ping or pong
            if (!*frame) co_return BridgeOutcome::dropped_before_ready;
            if ((*frame)->kind == net::WsMessage::Kind::close) {
                co_return close_outcome((*frame)->close_code, false);
            }
            if ((*frame)->kind != net::WsMessage::Kind::text) continue;
            auto message = parse_incoming((*frame)->data);
            if (message.kind != IncomingMessage::Kind::ready) continue;
            if (!become_ready(message.body)) co_return BridgeOutcome::reconnect_now;
            co_return BridgeOutcome::dropped_after_ready;
        }
    }

    // False when the person signed out while the session opened: its ready belongs to a sign-in
    // that is over, and must show neither the identity nor "Connected".
    bool become_ready(const nlohmann::json& ready) {
        {
            // Sign-out forgets the tokens under this lock before it clears the identity and sets
            // its own status, so it is either seen here or its changes land after these.
            std::lock_guard g(core_->session_store);
            if (!core_->refresh_token.lock()->has_value()) return false;
            core_->identity.set(identity_from_ready(ready));
            *core_->status.lock() = Status::connected;
        }
        // One event for both: the new identity, also when the status did not change.
        emit_state(*core_);
        log::info(kBridgeLogTarget, "connected to Brisko", {{"device", device_id_.to_string()}});
        ready_ = true;

        auto [tx, rx] = make_queue<Outgoing>(strand_);
        outbox_tx_ = std::move(tx);
        writer_ = helpers_.start(write_outbox(std::move(rx)));
        core_->bridge_tx.set(sender());
        // The first ping comes 25 s from now, the first token check at once.
        const auto ping_every = core_->scaled(kPingEvery);
        helpers_.start(every<PingDue>(ping_every, ping_every), &ping_stop_);
        helpers_.start(every<TokenCheckDue>({}, core_->scaled(kTokenCheckEvery)), &check_stop_);
        return true;
    }

    // Takes what the helpers saw, one at a time, until something ends the session. Nothing here
    // waits but the inbox, so a token refresh or a slow send holds up neither reading nor pings.
    asio::awaitable<BridgeOutcome> ready_loop() {
        for (;;) {
            auto event = co_await inbox_.receive();
            // The inbox cannot close while the session holds a sender of it.
            if (!event) co_return BridgeOutcome::dropped_after_ready;
            const auto end = std::visit([this](auto& e) { return on(e); }, *event);
            if (end) co_return *end;
        }
    }

    std::optional<BridgeOutcome> on(ReadResult& frame) {
        if (!frame) return BridgeOutcome::dropped_after_ready;
        switch (frame->kind) {
            case net::WsMessage::Kind::close:
                return close_outcome(frame->close_code, true);
            case net::WsMessage::Kind::binary:
                return std::nullopt;
            case net::WsMessage::Kind::text:
                break;
        }
        auto message = parse_incoming(frame->data);
        switch (message.kind) {
            case IncomingMessage::Kind::request: {
                // Each request is a task of its own, off the session's strand; not awaited.
                if (!handlers_.request) break;
                auto task = handlers_.request(core_, sender(), std::move(message.body));
                core_->runtime->spawn(std::move(task), "request");
                break;
            }
            case IncomingMessage::Kind::cancel:
                if (handlers_.cancel) handlers_.cancel(*core_, message.request_id);
                break;
            case IncomingMessage::Kind::revoked:
                return BridgeOutcome::device_revoked;
            case IncomingMessage::Kind::chatgpt: {
                if (handlers_.chatgpt) handlers_.chatgpt(*core_, std::move(message.body));
                break;
            }
            case IncomingMessage::Kind::ready:
            case IncomingMessage::Kind::ignored:
                break;
        }
        return std::nullopt;
    }

    std::optional<BridgeOutcome> on(ControlFrame&) { return std::nullopt; }
    std::optional<BridgeOutcome> on(ResetSignal&) { return BridgeOutcome::reconnect_now; }
    std::optional<BridgeOutcome> on(WriteFailed&) { return BridgeOutcome::dropped_after_ready; }

    std::optional<BridgeOutcome> on(PingDue&) {
        outbox_tx_.send(std::string(kPingMessage));
        return std::nullopt;
    }

    // Keeps the service's copy of the access token fresh. The refresh runs beside the session;
    // while it runs, later checks have nothing to add.
    std::optional<BridgeOutcome> on(TokenCheckDue&) {
        if (refreshing_) return std::nullopt;
        std::optional<std::int64_t> expires_at;
        {
            auto tokens = core_->token_set.lock();
            if (tokens->has_value()) expires_at = (*tokens)->expires_at;
        }
        if (expires_at && *expires_at - core_->clock->now_secs() > kTokenRefreshMargin) {
            return std::nullopt;
        }
        refreshing_ = true;
        helpers_.start(refresh());
        return std::nullopt;
    }

    std::optional<BridgeOutcome> on(TokenRefreshed& refreshed) {
        refreshing_ = false;
        if (refreshed.token) {
            outbox_tx_.send(auth_message(*refreshed.token));
            return std::nullopt;
        }
        if (refreshed.token.error().kind == AuthError::Kind::Failed) {
            return BridgeOutcome::token_rejected;
        }
        return std::nullopt;  // try again at the next check
    }

    // A sender of the outbox for others: a push never waits, and fails once the session is over.
    BridgeSender sender() const {
        return [tx = outbox_tx_](std::string text) { return tx.send(std::move(text)); };
    }

    // Reads frames until the connection ends, the last one included.
    asio::awaitable<void> read_frames() {
        for (;;) {
            ReadResult frame;
            try {
                frame = co_await conn_->read();
            } catch (const std::exception& e) {
                frame = std::unexpected(std::string("the connection failed: ") + e.what());
            }
            const bool last = !frame || frame->kind == net::WsMessage::Kind::close;
            inbox_tx_.send(std::move(frame));
            if (last) co_return;
        }
    }

    // The one writer of the ready session: sends the outbox's texts in order. It owns the
    // receiving end, so pushes fail once it has stopped.
    asio::awaitable<void> write_outbox(QueueReceiver<Outgoing> outbox) {
        for (;;) {
            auto text = co_await outbox.receive();
            // Texts still waiting when the session ends are dropped.
            if (!text || !*text || stopping_) co_return;
            if (!co_await conn_->write_text(std::move(**text))) {
                inbox_tx_.send(WriteFailed{});
                co_return;
            }
        }
    }

    // Puts `Due` in the inbox first after `first`, then every `period` without drift: a timer
    // that fell behind fires back to back.
    template <typename Due>
    asio::awaitable<void> every(std::chrono::nanoseconds first, std::chrono::nanoseconds period) {
        ProgramTimer timer(strand_);
        timer.expires_after(first);
        while (!stopping_) {
            auto [ec] = co_await timer.async_wait(use_tuple);
            if (ec) co_return;  // stopped: the session ends
            inbox_tx_.send(Due{});
            timer.expires_at(timer.expiry() + period);
        }
    }

    // Not cancelled: a refresh cut short could lose the refresh token the provider just
    // replaced. The session waits for it at its end.
    asio::awaitable<void> refresh() {
        TokenRefreshed refreshed;
        try {
            refreshed.token = co_await refresh_session(core_);
        } catch (const std::exception& e) {
            refreshed.token = std::unexpected(AuthError::unreachable(e.what()));
        }
        inbox_tx_.send(std::move(refreshed));
    }

    asio::awaitable<void> watch_reset() {
        if (stopping_) co_return;
        co_await core_->bridge_reset.wait();
        reset_seen_ = true;
        inbox_tx_.send(ResetSignal{});
    }

    // Releases everything the session holds; a session that was ready also says goodbye.
    asio::awaitable<void> finish() {
        // A helper stopped before it began to wait never sees the cancel; it sees this instead.
        stopping_ = true;
        if (ready_) {
            core_->bridge_tx.set(std::nullopt);
            // The writer ends after the text it is sending, if any: the close frame must not
            // overlap a write.
            outbox_tx_.send(std::nullopt);
            outbox_tx_.close();
            co_await helpers_.join(writer_);
            try {
                // Without a code; a failure is ignored.
                (void)co_await conn_->close(std::nullopt, {}, kCloseAnswerLimit);
            } catch (const std::exception&) {
            }
            log::info(kBridgeLogTarget, "device socket closed");
        }
        watcher_stop_.emit(asio::cancellation_type::terminal);
        ping_stop_.emit(asio::cancellation_type::terminal);
        check_stop_.emit(asio::cancellation_type::terminal);
        if (conn_) conn_->cancel();  // ends the reader
        co_await helpers_.join_all();
    }

    LiveTask live_;
    std::shared_ptr<Core> core_;
    Strand strand_;
    Uuid device_id_;
    std::string access_token_;
    IncomingHandlers handlers_;
    QueueSender<Event> inbox_tx_;
    QueueReceiver<Event> inbox_;
    QueueSender<Outgoing> outbox_tx_;
    std::shared_ptr<net::WsConnection> conn_;
    asio::cancellation_signal watcher_stop_;
    asio::cancellation_signal ping_stop_;
    asio::cancellation_signal check_stop_;
    bool reset_seen_ = false;
    bool ready_ = false;
    bool refreshing_ = false;
    bool stopping_ = false;
    Helpers helpers_;
    Helpers::Id writer_ = 0;  // none until ready
};

asio::awaitable<BridgeOutcome> run_session(std::shared_ptr<Core> core, Strand strand,
                                           Uuid device_id, std::string access_token,
                                           IncomingHandlers handlers) {
    Session session(std::move(core), std::move(strand), device_id, std::move(access_token),
                    std::move(handlers));
    co_return co_await session.run();
}

}  // namespace

asio::awaitable<BridgeOutcome> bridge_session(std::shared_ptr<Core> core, Uuid device_id,
                                              std::string access_token, IncomingHandlers handlers) {
    // The session keeps its strand to build its timers and channels on, so it makes its own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand,
                                      run_session(std::move(core), strand, device_id,
                                                  std::move(access_token), std::move(handlers)),
                                      asio::use_awaitable);
}

std::size_t live_session_tasks() { return g_live_tasks.load(); }

}  // namespace brisko
