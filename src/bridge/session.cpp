// One device session: open, greet, wait for ready, then carry messages both ways until the
// connection ends. Everything of a session runs on one strand. A reader task passes incoming
// frames on through a one-slot channel, a watcher passes on the reconnect signal, and the
// outgoing queue is a channel that any thread may push into; the session waits on these sources
// by name.
#include "auth/session.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <mutex>
#include <variant>

#include "bridge/bridge.h"
#include "core/app_state.h"
#include "core/async.h"
#include "core/core.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/runtime.h"
#include "net/websocket.h"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;

namespace {

using ReadResult = std::expected<net::WsMessage, std::string>;
// A ping or pong from the service: no message, but a sign of life while ready is awaited.
struct ControlFrame {};
using Arrival = std::variant<ReadResult, ControlFrame>;
using Inbox = asio::experimental::channel<void(error_code, Arrival)>;
using Outbox = asio::experimental::concurrent_channel<void(error_code, std::string)>;
using Signal = asio::experimental::channel<void(error_code)>;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The outgoing queue has no bound, so a push never waits, whichever thread it comes from.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
// Our close frame is sent and the service's answer is not awaited. The frame is small enough to
// leave with the first write attempt; this limit only cuts the wait for the answer short.
constexpr std::chrono::milliseconds kCloseAnswerLimit{1};

std::atomic<std::size_t> g_live_tasks{0};

struct LiveTask {
    LiveTask() { g_live_tasks.fetch_add(1); }
    ~LiveTask() { g_live_tasks.fetch_sub(1); }
    LiveTask(const LiveTask&) = delete;
    LiveTask& operator=(const LiveTask&) = delete;
};

BridgeSender make_sender(const std::shared_ptr<Outbox>& outbox) {
    return [outbox](std::string text) {
        if (outbox->try_send(error_code{}, std::move(text))) return true;  // moved only on success
        // Asio 1.81's channel refuses try_send for a moment after a waiting receive was
        // cancelled, as the session's wait does each round; a send that waits keeps the text and
        // its place in the queue.
        if (!outbox->is_open()) return false;
        outbox->async_send(error_code{}, std::move(text), asio::detached);
        return true;
    };
}

// Reads frames until the connection ends; each one waits in the inbox until the session takes it.
asio::awaitable<void> read_frames(std::shared_ptr<net::WsConnection> conn,
                                  std::shared_ptr<Inbox> inbox) {
    LiveTask live;
    for (;;) {
        ReadResult frame;
        try {
            frame = co_await conn->read();
        } catch (const std::exception& e) {
            frame = std::unexpected(std::string("the connection failed: ") + e.what());
        }
        const bool last = !frame || frame->kind == net::WsMessage::Kind::close;
        auto [ec] = co_await inbox->async_send(error_code{}, Arrival(std::move(frame)), use_tuple);
        if (ec || last) co_return;  // the session is over, or the connection is
    }
}

asio::awaitable<void> watch_reset(std::shared_ptr<Core> core, std::shared_ptr<bool> seen,
                                  std::shared_ptr<Signal> wake) {
    LiveTask live;
    co_await core->bridge_reset.wait();
    *seen = true;
    wake->try_send(error_code{});
}

class Session {
  public:
    Session(std::shared_ptr<Core> core, Strand strand, Uuid device_id, std::string access_token,
            IncomingHandlers handlers)
        : core_(std::move(core)),
          strand_(std::move(strand)),
          device_id_(device_id),
          access_token_(std::move(access_token)),
          handlers_(std::move(handlers)),
          inbox_(std::make_shared<Inbox>(strand_, 1)),
          reset_seen_(std::make_shared<bool>(false)),
          reset_(std::make_shared<Signal>(strand_, 1)),
          reader_done_(std::make_shared<Signal>(strand_, 1)),
          watcher_done_(std::make_shared<Signal>(strand_, 1)) {}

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
        start_watcher();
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
        auto opened = co_await (open_and_greet() || reset_->async_receive(asio::use_awaitable));
        if (*reset_seen_) co_return BridgeOutcome::reconnect_now;
        if (auto failed = std::get<0>(opened)) co_return *failed;
        start_reader();
        co_return co_await wait_for_ready();
    }

    // Steps that end the session when they fail, with the outcome they give.
    asio::awaitable<std::optional<BridgeOutcome>> open_and_greet() {
        net::WsOptions options;
        options.timeout = scaled_limit(*core_, kOpenLimit);
        options.max_message = kMaxDeviceMessage;
        options.tls.extra_ca_pem = core_->extra_ca_pem;
        // Only the wait for ready cares, and it restarts on whatever it takes next: a ping that
        // finds the inbox full, or refusing while the session is busy, changes nothing.
        options.on_control = [inbox = inbox_] {
            inbox->try_send(error_code{}, Arrival(ControlFrame{}));
        };
        auto opened = co_await net::ws_connect(device_socket_url(core_->config.api_url), options);
        if (!opened) {
            // A sign-out that cut the opening short is no failure to log.
            if (!opened.error().timed_out && !*reset_seen_) {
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
            silence.expires_after(core_->scaled(kOpenLimit));
            auto got = co_await make_parallel_group(inbox_->async_receive(asio::deferred),
                                                    silence.async_wait(asio::deferred),
                                                    reset_->async_receive(asio::deferred))
                           .async_wait(wait_for_one(), asio::use_awaitable);
            if (*reset_seen_) co_return BridgeOutcome::reconnect_now;
            if (std::get<1>(got)) co_return BridgeOutcome::dropped_before_ready;  // 15 s of silence
            auto& arrival = std::get<2>(got);
            if (std::holds_alternative<ControlFrame>(arrival)) continue;
            auto& frame = std::get<ReadResult>(arrival);
            if (!frame) co_return BridgeOutcome::dropped_before_ready;
            if (frame->kind == net::WsMessage::Kind::close) {
                co_return close_outcome(frame->close_code, false);
            }
            if (frame->kind != net::WsMessage::Kind::text) continue;
            auto message = parse_incoming(frame->data);
            if (message.kind != IncomingMessage::Kind::ready) continue;
            if (!become_ready(message.body)) co_return BridgeOutcome::reconnect_now;
            co_return BridgeOutcome::dropped_after_ready;
        }
    }

    // False when the person signed out while the session opened: its ready belongs to a sign-in
    // that is over, and must show neither the identity nor "Connected".
    bool become_ready(const nlohmann::json& ready) {
        Status was;
        {
            // Sign-out forgets the tokens under this lock before it clears the identity and sets
            // its own status, so it is either seen here or its changes land after these.
            std::lock_guard g(core_->session_store);
            if (!core_->refresh_token.lock()->has_value()) return false;
            core_->identity.set(identity_from_ready(ready));
            was = std::exchange(*core_->status.lock(), Status::connected);
        }
        if (was != Status::connected) emit_state(*core_);  // as set_status publishes a change
        emit_state(*core_);  // the new identity, also when the status did not change
        log::info(kBridgeLogTarget, "connected to Brisko", {{"device", device_id_.to_string()}});
        outbox_ = std::make_shared<Outbox>(strand_, kUnbounded);
        core_->bridge_tx.set(make_sender(outbox_));
        ready_ = true;
        return true;
    }

    // The sources the ready session waits on, in the order they are started each round.
    enum Source : std::size_t { incoming, outgoing, ping, token_check, reset };

    asio::awaitable<BridgeOutcome> ready_loop() {
        const auto ping_every = core_->scaled(kPingEvery);
        const auto check_every = core_->scaled(kTokenCheckEvery);
        ProgramTimer ping_timer(strand_, ping_every);
        ProgramTimer check_timer(strand_, ProgramClock::now());

        for (;;) {
            if (*reset_seen_) co_return BridgeOutcome::reconnect_now;
            auto got = co_await make_parallel_group(inbox_->async_receive(asio::deferred),
                                                    outbox_->async_receive(asio::deferred),
                                                    ping_timer.async_wait(asio::deferred),
                                                    check_timer.async_wait(asio::deferred),
                                                    reset_->async_receive(asio::deferred))
                           .async_wait(wait_for_one(), asio::use_awaitable);
            const std::array<std::size_t, 5> order = std::get<0>(got);
            const bool came[] = {!std::get<1>(got), !std::get<3>(got), !std::get<5>(got),
                                 !std::get<6>(got), !std::get<7>(got)};

            // Several sources can come in together, and a frame or text once taken must not be
            // lost: each one that came is handled, in the order they did.
            for (const std::size_t source : order) {
                if (!came[source]) continue;
                std::optional<BridgeOutcome> end;
                if (source == incoming) {
                    end = on_frame(std::move(std::get<2>(got)));
                } else if (source == outgoing) {
                    auto sent = co_await conn_->write_text(std::move(std::get<4>(got)));
                    if (!sent) end = BridgeOutcome::dropped_after_ready;
                } else if (source == ping) {
                    // No drift; a timer that fell behind fires back to back.
                    ping_timer.expires_at(ping_timer.expiry() + ping_every);
                    auto sent = co_await conn_->write_text(std::string(kPingMessage));
                    if (!sent) end = BridgeOutcome::dropped_after_ready;
                } else if (source == token_check) {
                    check_timer.expires_at(check_timer.expiry() + check_every);
                    end = co_await check_token();
                } else if (source == reset) {
                    end = BridgeOutcome::reconnect_now;
                }
                if (end) co_return *end;
            }
        }
    }

    std::optional<BridgeOutcome> on_frame(Arrival arrival) {
        if (std::holds_alternative<ControlFrame>(arrival)) return std::nullopt;
        auto& frame = std::get<ReadResult>(arrival);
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
                auto task = handlers_.request(core_, make_sender(outbox_), std::move(message.body));
                if (core_->runtime) {
                    core_->runtime->spawn(std::move(task), "request");
                } else {
                    asio::co_spawn(strand_.get_inner_executor(), std::move(task), asio::detached);
                }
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

    // Keeps the service's copy of the access token fresh.
    asio::awaitable<std::optional<BridgeOutcome>> check_token() {
        std::optional<std::int64_t> expires_at;
        {
            auto tokens = core_->token_set.lock();
            if (tokens->has_value()) expires_at = (*tokens)->expires_at;
        }
        if (expires_at && *expires_at - core_->clock->now_secs() > kTokenRefreshMargin) {
            co_return std::nullopt;
        }
        auto fresh = co_await refresh_session(core_);
        if (fresh) {
            if (!co_await conn_->write_text(auth_message(*fresh))) {
                co_return BridgeOutcome::dropped_after_ready;
            }
            co_return std::nullopt;
        }
        if (fresh.error().kind == AuthError::Kind::Failed) co_return BridgeOutcome::token_rejected;
        co_return std::nullopt;  // try again at the next check
    }

    void start_reader() {
        reader_running_ = true;
        asio::co_spawn(strand_, read_frames(conn_, inbox_),
                       [done = reader_done_](std::exception_ptr) { done->try_send(error_code{}); });
    }

    void start_watcher() {
        asio::co_spawn(strand_, watch_reset(core_, reset_seen_, reset_),
                       asio::bind_cancellation_slot(watcher_cancel_.slot(),
                                                    [done = watcher_done_](std::exception_ptr) {
                                                        done->try_send(error_code{});
                                                    }));
    }

    // Releases everything the session holds; a session that was ready also says goodbye.
    asio::awaitable<void> finish() {
        if (ready_) {
            core_->bridge_tx.set(std::nullopt);
            outbox_->close();  // pushes fail from now on
            while (outbox_->try_receive([](error_code, std::string) {})) {
            }
        }
        watcher_cancel_.emit(asio::cancellation_type::terminal);
        co_await watcher_done_->async_receive(use_tuple);
        // A reader waiting for the slot is freed only by a cancel: a close wakes waiting
        // receivers, not senders.
        inbox_->cancel();
        inbox_->close();
        if (ready_) {
            try {
                // Without a code; a failure is ignored.
                (void)co_await conn_->close(std::nullopt, {}, kCloseAnswerLimit);
            } catch (const std::exception&) {
            }
            log::info(kBridgeLogTarget, "device socket closed");
        }
        if (conn_) conn_->cancel();
        if (reader_running_) co_await reader_done_->async_receive(use_tuple);
    }

    LiveTask live_;
    std::shared_ptr<Core> core_;
    Strand strand_;
    Uuid device_id_;
    std::string access_token_;
    IncomingHandlers handlers_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<bool> reset_seen_;
    std::shared_ptr<Signal> reset_;
    std::shared_ptr<Signal> reader_done_;
    std::shared_ptr<Signal> watcher_done_;
    asio::cancellation_signal watcher_cancel_;
    std::shared_ptr<net::WsConnection> conn_;
    std::shared_ptr<Outbox> outbox_;
    bool ready_ = false;
    bool reader_running_ = false;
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
