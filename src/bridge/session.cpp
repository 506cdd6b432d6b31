// One device session: open, greet, wait for ready, then carry messages both ways until the
// connection ends. Everything runs on one strand: the session coroutine is the only writer, a
// reader coroutine feeds incoming frames through a one-slot channel, and a watcher turns the
// reconnect signal into a flag. All of them ring one bell when they have something.
#include "auth/session.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <random>

#include "bridge/bridge.h"
#include "bridge/limits.h"
#include "core/app_state.h"
#include "core/core.h"
#include "core/log.h"
#include "core/runtime.h"
#include "net/websocket.h"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

using ReadResult = std::expected<net::WsMessage, std::string>;
using Inbox = asio::experimental::channel<void(error_code, ReadResult)>;
// Rung whenever the session has something to look at; carries no data, so a lost ring is harmless
// as long as every source is looked at after each wake-up.
using Bell = asio::experimental::concurrent_channel<void(error_code)>;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::size_t> g_live_tasks{0};

struct LiveTask {
    LiveTask() { g_live_tasks.fetch_add(1); }
    ~LiveTask() { g_live_tasks.fetch_sub(1); }
    LiveTask(const LiveTask&) = delete;
    LiveTask& operator=(const LiveTask&) = delete;
};

void ring(Bell& bell) { bell.try_send(error_code{}); }

// The outgoing queue: unbounded, fed from any thread, emptied by the session in order.
class Outbox {
  public:
    explicit Outbox(std::shared_ptr<Bell> bell) : bell_(std::move(bell)) {}

    bool push(std::string text) {
        {
            std::lock_guard g(mutex_);
            if (closed_) return false;
            texts_.push_back(std::move(text));
        }
        ring(*bell_);
        return true;
    }
    std::optional<std::string> pop() {
        std::lock_guard g(mutex_);
        if (texts_.empty()) return std::nullopt;
        auto text = std::move(texts_.front());
        texts_.pop_front();
        return text;
    }
    void close() {
        std::lock_guard g(mutex_);
        closed_ = true;
        texts_.clear();
    }

  private:
    std::shared_ptr<Bell> bell_;
    std::mutex mutex_;
    std::deque<std::string> texts_;
    bool closed_ = false;
};

BridgeSender make_sender(const std::shared_ptr<Outbox>& outbox) {
    return [outbox](std::string text) { return outbox->push(std::move(text)); };
}

// Reads frames until the connection ends; each one waits in the inbox until the session takes it.
asio::awaitable<void> read_frames(std::shared_ptr<net::WsConnection> conn,
                                  std::shared_ptr<Inbox> inbox, std::shared_ptr<Bell> bell) {
    LiveTask live;
    for (;;) {
        ReadResult frame;
        try {
            frame = co_await conn->read();
        } catch (const std::exception& e) {
            frame = std::unexpected(std::string("the connection failed: ") + e.what());
        }
        const bool last = !frame || frame->kind == net::WsMessage::Kind::close;
        auto [ec] = co_await inbox->async_send(error_code{}, std::move(frame), use_tuple);
        if (ec) co_return;  // the session is over
        ring(*bell);
        if (last) co_return;
    }
}

asio::awaitable<void> watch_reset(std::shared_ptr<Core> core, std::shared_ptr<bool> reset,
                                  std::shared_ptr<Bell> bell) {
    LiveTask live;
    co_await core->bridge_reset.wait();
    *reset = true;
    ring(*bell);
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
          bell_(std::make_shared<Bell>(strand_, 1)),
          inbox_(std::make_shared<Inbox>(strand_, 1)),
          reader_done_(std::make_shared<Bell>(strand_, 1)),
          watcher_done_(std::make_shared<Bell>(strand_, 1)),
          reset_(std::make_shared<bool>(false)),
          random_(std::random_device{}()) {}

    asio::awaitable<BridgeOutcome> run() {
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
        using bridge_detail::limit_ms;
        net::WsOptions options;
        options.timeout = limit_ms(*core_, kOpenLimit);
        options.close_timeout = limit_ms(*core_, kCloseLimit);
        options.max_message = kMaxDeviceMessage;
        options.tls.extra_ca_pem = core_->extra_ca_pem;
        auto opened = co_await net::ws_connect(device_socket_url(core_->config.api_url), options);
        if (!opened) {
            if (!opened.error().timed_out) {
                log::debug(kBridgeLogTarget, "device socket didn't open",
                           {{"error", opened.error().text}});
            }
            co_return BridgeOutcome::dropped_before_ready;
        }
        conn_ = std::shared_ptr<net::WsConnection>(std::move(*opened));

        const Prefs prefs = core_->prefs.get();
        const auto hello = hello_message(access_token_, prefs, device_id_, os_version_text());
        if (!co_await conn_->write_text(hello)) co_return BridgeOutcome::dropped_before_ready;

        start_reader();
        asio::steady_timer timer(strand_);
        for (;;) {
            // Every frame that is not ready restarts the wait; a request now is lost.
            timer.expires_after(core_->scaled(kOpenLimit));
            auto got = co_await (inbox_->async_receive(asio::use_awaitable) ||
                                 timer.async_wait(asio::use_awaitable));
            if (got.index() == 1) co_return BridgeOutcome::dropped_before_ready;
            auto& frame = std::get<0>(got);
            if (!frame) co_return BridgeOutcome::dropped_before_ready;
            if (frame->kind == net::WsMessage::Kind::close) {
                co_return close_outcome(frame->close_code, false);
            }
            if (frame->kind != net::WsMessage::Kind::text) continue;
            auto message = parse_incoming(frame->data);
            if (message.kind != IncomingMessage::Kind::ready) continue;
            co_await become_ready(message.body);
            co_return BridgeOutcome::dropped_after_ready;
        }
    }

    asio::awaitable<void> become_ready(const nlohmann::json& ready) {
        // Watch for the reconnect signal before anyone can see the session as connected.
        start_watcher();
        co_await asio::post(strand_, asio::use_awaitable);

        core_->identity.set(identity_from_ready(ready));
        set_status(*core_, Status::connected);
        emit_state(*core_);  // the new identity, also when the status did not change
        log::info(kBridgeLogTarget, "connected to Brisko", {{"device", device_id_.to_string()}});
        outbox_ = std::make_shared<Outbox>(bell_);
        core_->bridge_tx.set(make_sender(outbox_));
        ready_ = true;
    }

    asio::awaitable<BridgeOutcome> ready_loop() {
        const auto ping_every = core_->scaled(kPingEvery);
        const auto check_every = core_->scaled(kTokenCheckEvery);
        auto next_ping = Clock::now() + ping_every;
        auto next_check = Clock::now();
        asio::steady_timer timer(strand_);
        constexpr int kSources = 5;

        for (;;) {
            // Look at every source once, from a random first one, so none is starved.
            const int first = static_cast<int>(random_() % kSources);
            bool handled = false;
            for (int i = 0; i < kSources && !handled; ++i) {
                std::optional<BridgeOutcome> end;
                switch ((first + i) % kSources) {
                    case 0: {
                        std::optional<ReadResult> frame;
                        inbox_->try_receive(
                            [&](error_code, ReadResult r) { frame.emplace(std::move(r)); });
                        if (!frame) break;
                        handled = true;
                        end = on_frame(std::move(*frame));
                        break;
                    }
                    case 1: {
                        auto text = outbox_->pop();
                        if (!text) break;
                        handled = true;
                        if (!co_await conn_->write_text(std::move(*text))) {
                            end = BridgeOutcome::dropped_after_ready;
                        }
                        break;
                    }
                    case 2:
                        if (Clock::now() < next_ping) break;
                        handled = true;
                        next_ping += ping_every;  // no drift; a late timer catches up
                        if (!co_await conn_->write_text(std::string(kPingMessage))) {
                            end = BridgeOutcome::dropped_after_ready;
                        }
                        break;
                    case 3:
                        if (Clock::now() < next_check) break;
                        handled = true;
                        next_check += check_every;
                        end = co_await check_token();
                        break;
                    case 4:
                        if (!*reset_) break;
                        handled = true;
                        end = BridgeOutcome::reconnect_now;
                        break;
                }
                if (end) co_return *end;
            }
            if (handled) continue;
            timer.expires_at(std::min(next_ping, next_check));
            co_await (bell_->async_receive(asio::use_awaitable) ||
                      timer.async_wait(asio::use_awaitable));
        }
    }

    std::optional<BridgeOutcome> on_frame(ReadResult frame) {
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
        asio::co_spawn(strand_, read_frames(conn_, inbox_, bell_),
                       [done = reader_done_](std::exception_ptr) { ring(*done); });
    }

    void start_watcher() {
        watcher_running_ = true;
        asio::co_spawn(strand_, watch_reset(core_, reset_, bell_),
                       asio::bind_cancellation_slot(
                           watcher_cancel_.slot(),
                           [done = watcher_done_](std::exception_ptr) { ring(*done); }));
    }

    // Releases everything the session holds; a session that was ready also says goodbye.
    asio::awaitable<void> finish() {
        if (ready_) {
            core_->bridge_tx.set(std::nullopt);
            outbox_->close();
        }
        if (watcher_running_) {
            watcher_cancel_.emit(asio::cancellation_type::terminal);
            co_await watcher_done_->async_receive(use_tuple);
        }
        inbox_->close();  // frees a reader waiting for the slot
        if (ready_) {
            try {
                (void)co_await conn_->close();  // without a code; limited by close_timeout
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
    std::shared_ptr<Bell> bell_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<Bell> reader_done_;
    std::shared_ptr<Bell> watcher_done_;
    std::shared_ptr<bool> reset_;
    asio::cancellation_signal watcher_cancel_;
    std::shared_ptr<net::WsConnection> conn_;
    std::shared_ptr<Outbox> outbox_;
    std::minstd_rand random_;
    bool ready_ = false;
    bool reader_running_ = false;
    bool watcher_running_ = false;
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
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand,
                                      run_session(std::move(core), strand, device_id,
                                                  std::move(access_token), std::move(handlers)),
                                      asio::use_awaitable);
}

std::size_t live_session_tasks() { return g_live_tasks.load(); }

}  // namespace brisko
