// Speech passages: sealed into the spool, then uploaded in order until the service has them.
//
// The uploader is two loops on one strand sharing the spool: one takes passages off the
// session's queue and seals them at once (so nothing waits in memory while the laptop is
// offline), the other uploads the oldest sealed file, retrying with a growing delay. On a strand
// they never run at the same time, so the spool needs no lock; neither loop ever races a queue
// receive against something else, so no passage can be taken and then dropped by a race.
// A passage the disk cannot take (full, read-only, gone) is held in memory instead, within a
// bound, and goes out in its turn between the sealed ones.
#include "meetings/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "auth/session.h"
#include "base/text.h"
#include "core/async.h"
#include "core/log.h"
#include "core/program_timer.h"
#include "core/wake.h"
#include "net/form.h"

// A false alarm once these coroutines are inlined into each other, turned off for this file
// alone (g++ 12 rule, README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brisko {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSpoolLog = "brisko_desktop_lib::meetings::spool";
constexpr std::chrono::seconds kFirstDelay = 1s;
constexpr std::chrono::seconds kLongestDelay = 30s;

// Never below zero: a 409 may have set it to zero while a passage was still on its way.
void count_down(std::atomic<std::uint64_t>& counter) {
    auto v = counter.load(std::memory_order_acquire);
    while (v > 0 && !counter.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
    }
}

// Everything the two loops share. Members are destroyed in reverse order: the passage queue's
// receiving end goes first, so the session stops sending, then the spool with its folder.
struct Uploader {
    Uploader(OfflineSpool s, QueueReceiver<SpeechChunk> p, const asio::any_io_executor& ex)
        : spool(std::move(s)), passages(std::move(p)), poke(ex) {}

    OfflineSpool spool;
    UploadQueue queue;
    bool open = true;     // the session may still send passages
    bool warned = false;  // a storing failure of this run was shown
    // The disk's warning this uploader shows, cleared when the disk takes passages again.
    std::optional<std::string> disk_warning;
    bool lost_warned = false;  // held passages were dropped in this run of disk failures
    // The front passage failed and waits for its retry: the passages behind it pile up.
    bool retrying = false;
    QueueReceiver<SpeechChunk> passages;
    // Wakes the upload loop after a passage was stored or the queue closed.
    Wake poke;
};

struct Context {
    std::shared_ptr<Meetings> m;
    Counter pending;
    Counter sent;
    Uuid org;
    Uuid meeting;
    std::chrono::milliseconds first_delay;
    std::chrono::milliseconds longest_delay;
    std::shared_ptr<StopSignal> stop;  // none when only the queue's end stops the uploader
    SignInMark sign_in = 0;            // the sign-in whose speech this is

    bool stopping() const { return stop && stop->requested(); }
    // The person signed out: nothing here may be sent any more, under any sign-in.
    bool signed_out() const { return signed_out_since(m->core(), sign_in); }
    // Waits on `waiting`, or until a stop is asked.
    template <typename Op>
    asio::awaitable<void> or_stop(Op waiting) const {
        if (!stop) {
            co_await std::move(waiting);
            co_return;
        }
        co_await (std::move(waiting) || stop->wake.wait());
    }
};

// Whether the meeting notes now running are another meeting's than this uploader's: an old
// meeting's flush must not speak into the current meeting's HUD. With no notes running the
// warning shows as it always did.
bool another_meeting_runs(const Context& c) {
    return another_meeting_runs(*c.m->data.lock(), c.meeting);
}

void warn_own_meeting(const Context& c, std::string text) {
    if (another_meeting_runs(c)) {
        log::warn(kSpoolLog, "an earlier meeting's upload had a problem", {{"error", text}});
        return;
    }
    set_meeting_warning(*c.m, std::move(text));
}

// Stops the notes only when they are this uploader's own meeting.
void stop_own_meeting(const Context& c) {
    auto d = c.m->data.lock();
    if (d->session && d->session->meeting_id == c.meeting) d->session->stop->notify_one();
}

// Clears the warning only while it still is `text`: a newer one stays for the person.
void clear_meeting_warning(Meetings& m, const std::string& text) {
    {
        auto d = m.data.lock();
        if (d->warning != text) return;
        d->warning.reset();
    }
    emit_meeting_changed(m);
}

void show_disk_warning(Uploader& u, const Context& c, std::string text) {
    u.disk_warning = text;
    warn_own_meeting(c, std::move(text));
}

void hold_in_memory(Uploader& u, const Context& c, SpeechChunk chunk, const SpoolError& error) {
    if (!u.warned) {
        log::warn(kSpoolLog, "couldn't store speech on this laptop; keeping it in memory",
                  {{"error", error.text}});
    }
    const auto dropped = u.queue.push_held(std::move(chunk));
    for (std::size_t i = 0; i < dropped; ++i) count_down(*c.pending);
    if (dropped > 0) {
        log::warn(kSpoolLog, "too much speech waits in memory; dropped the oldest",
                  {{"dropped", dropped}, {"error", error.text}});
        if (!u.lost_warned) {
            u.lost_warned = true;
            u.warned = true;
            show_disk_warning(u, c, held_passages_lost_warning(error));
            return;
        }
    }
    if (auto text = spool_failure_warning(error, u.warned)) show_disk_warning(u, c, *text);
}

// While uploads fail, the count of passages waiting to upload (which the HUD shows from the
// published state) grows with each new passage and no delivery publishes it, so it is published
// here once more than the front passage waits.
void publish_waiting(const Uploader& u, const Context& c) {
    if (u.queue.size() > 1) emit_meeting_changed(*c.m);
}

void spool_put(Uploader& u, const Context& c, SpeechChunk chunk) {
    auto stored = u.spool.put(chunk);
    if (stored) {
        u.queue.push_stored(*stored);
        u.warned = false;
        if (u.disk_warning) {
            log::info(kSpoolLog, "speech is stored on this laptop again");
            clear_meeting_warning(*c.m, *u.disk_warning);
            u.disk_warning.reset();
            u.lost_warned = false;
        }
        return;
    }
    if (stored.error().kind != SpoolError::Kind::Full) {
        hold_in_memory(u, c, std::move(chunk), stored.error());
        return;
    }
    count_down(*c.pending);
    if (auto text = spool_failure_warning(stored.error(), u.warned)) {
        warn_own_meeting(c, std::move(*text));
    }
}

asio::awaitable<void> take_passages(Uploader& u, const Context& c) {
    while (auto chunk = co_await u.passages.receive()) {
        spool_put(u, c, std::move(*chunk));
        if (u.retrying) publish_waiting(u, c);
        u.poke.signal();
    }
    u.open = false;
    u.poke.signal();
    // Ends only by cancellation, once the upload loop has finished.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

std::string chunk_url(const Core& core, const Uuid& org, const Uuid& meeting,
                      const SpeechChunk& chunk) {
    const net::FormFields query = {{"stream", chunk.stream},
                                   {"seq", std::to_string(chunk.seq)},
                                   {"start_ms", std::to_string(chunk.start_ms)}};
    return org_url(core, org, "/meetings/" + meeting.to_string() + "/chunks") + "?" +
           net::form_encode(query);
}

asio::awaitable<std::expected<nlohmann::json, ApiError>> post_chunk(const Context& c,
                                                                    SpeechChunk chunk) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = chunk_url(c.m->core(), c.org, c.meeting, chunk);
    req.headers.emplace_back("Content-Type", "audio/wav");
    req.body = std::move(chunk.wav);
    // What the service says when it took a passage is not used, so a 2xx answer is a success
    // however long its body.
    req.success_status_only = true;
    co_return co_await send_authorized(c.m->core_ptr(), std::move(req), c.sign_in);
}

// The front of the queue is done with: delivered, refused or unreadable.
void drop_front(Uploader& u) {
    if (const auto* number = std::get_if<std::uint64_t>(&u.queue.front())) u.spool.remove(*number);
    u.queue.pop_front();
}

// The passage at the front: read back from the spool, or a copy of the one held in memory.
std::expected<SpeechChunk, SpoolError> front_passage(const Uploader& u) {
    if (const auto* number = std::get_if<std::uint64_t>(&u.queue.front())) {
        return u.spool.read(*number);
    }
    return std::get<SpeechChunk>(u.queue.front());
}

asio::awaitable<void> upload_spooled(Uploader& u, const Context& c) {
    auto delay = c.first_delay;
    // A second 401 in a row means the refreshed token is refused too; waiting then keeps a
    // rejected sign-in from spinning against the service.
    bool last_unauthorized = false;
    while (true) {
        if (c.stopping() || c.signed_out()) co_return;
        if (u.queue.empty()) {
            if (!u.open) co_return;
            co_await c.or_stop(u.poke.wait());
            continue;
        }
        auto chunk = front_passage(u);
        if (!chunk) {
            log::warn(kSpoolLog, "a spooled chunk couldn't be read back; skipping it",
                      {{"error", chunk.error().text}});
            drop_front(u);
            count_down(*c.pending);
            warn_own_meeting(
                c, "Some speech couldn't be read back from this laptop: " + chunk.error().text);
            continue;
        }
        auto outcome = co_await post_chunk(c, std::move(*chunk));
        // Not sent, or sent just before the sign-out: either way the rest stays unsent.
        if (c.signed_out()) co_return;
        const bool unauthorized = !outcome && outcome.error().kind == ApiError::Kind::Unauthorized;
        bool wait = false;
        if (outcome) {
            drop_front(u);
            count_down(*c.pending);
            c.sent->fetch_add(1, std::memory_order_acq_rel);
            emit_meeting_changed(*c.m);
            delay = c.first_delay;
            u.retrying = false;
        } else {
            const auto& e = outcome.error();
            switch (e.kind) {
                case ApiError::Kind::Transient:
                    log::write(log::Level::Debug, kSpoolLog, "chunk upload failed; retrying",
                               {{"error", e.text}});
                    wait = true;
                    break;
                case ApiError::Kind::Conflict:
                    if (text::to_lower(e.text).find("transcrib") != std::string::npos) {
                        wait = true;
                        break;
                    }
                    log::info(kSpoolLog, "the meeting isn't recording any more",
                              {{"error", e.text}});
                    c.pending->store(0, std::memory_order_release);
                    stop_own_meeting(c);
                    co_return;
                case ApiError::Kind::Unauthorized:
                    (void)co_await refresh_session(c.m->core_ptr());
                    wait = last_unauthorized;
                    break;
                case ApiError::Kind::Refused:
                    log::warn(kSpoolLog, "a chunk was refused; skipping it", {{"error", e.text}});
                    drop_front(u);
                    count_down(*c.pending);
                    warn_own_meeting(c, "Some speech couldn't be transcribed: " + e.text);
                    break;
            }
        }
        last_unauthorized = unauthorized;
        if (wait) {
            // The passages that came while this attempt was under way.
            if (!u.retrying) publish_waiting(u, c);
            u.retrying = true;
            ProgramTimer timer(co_await asio::this_coro::executor, c.m->core().scaled(delay));
            co_await c.or_stop(timer.async_wait(asio::use_awaitable));
            delay = std::min(delay * 2, c.longest_delay);
        }
    }
}

// An unexpected failure of the upload loop ends the uploader like a finish, so the passage loop
// is cancelled and the spool deleted instead of waiting forever.
asio::awaitable<void> upload_or_give_up(Uploader& u, const Context& c) {
    try {
        co_await upload_spooled(u, c);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        log::warn(kSpoolLog, "the chunk uploader failed", {{"error", std::string(e.what())}});
    } catch (const std::exception& e) {
        log::warn(kSpoolLog, "the chunk uploader failed", {{"error", std::string(e.what())}});
    }
}

asio::awaitable<void> run_uploader(OfflineSpool spool, QueueReceiver<SpeechChunk> passages,
                                   Context c) {
    Uploader u(std::move(spool), std::move(passages), co_await asio::this_coro::executor);
    // The upload loop finishing (all sent, or the meeting no longer records) cancels the
    // passage loop; a cancellation from outside reaches both.
    co_await (upload_or_give_up(u, c) || take_passages(u, c));
}

// The passages of `meeting` go nowhere now: a live transcript that stopped no longer says its audio
// is kept. An uploader that ends as its meeting finishes has taken all there was.
void passages_no_longer_kept(Meetings& m, const Uuid& meeting) {
    bool changed = false;
    {
        auto d = m.data.lock();
        if (!d->session || d->session->meeting_id != meeting ||
            d->session->phase == SessionPhase::finishing) {
            return;
        }
        for (auto& news : d->live_news) {
            if (!news || !news->kept) continue;
            news->kept = false;
            changed = true;
        }
    }
    if (changed) emit_meeting_changed(m);
}

// A started uploader to its end: it then leaves the list a sign-out stops, and counts as done only
// when nothing stopped it.
asio::awaitable<bool> run_listed_uploader(asio::awaitable<void> uploader,
                                          std::shared_ptr<StopSignal> stop,
                                          std::weak_ptr<Meetings> listed_in, std::uint64_t id,
                                          Uuid meeting) {
    struct Unlist {
        std::weak_ptr<Meetings> m;
        std::uint64_t id;
        ~Unlist() {
            if (auto held = m.lock()) held->data.lock()->uploader_stops.erase(id);
        }
    } unlist{listed_in, id};
    co_await std::move(uploader);
    if (auto held = listed_in.lock()) passages_no_longer_kept(*held, meeting);
    co_return !stop->requested();
}

}  // namespace

std::expected<OfflineSpool, std::string> prepare_spool(const Core& core,
                                                       std::optional<Uuid> meeting) {
    std::optional<std::array<std::uint8_t, 16>> id;
    if (meeting) id = meeting->bytes;
    return OfflineSpool::prepare(meeting_spool_dir(core.data_dir),
                                 static_cast<std::uint64_t>(core.clock->now_ms()), id);
}

void set_meeting_warning(Meetings& m, std::string text) {
    m.data.lock()->warning = std::move(text);
    emit_meeting_changed(m);
}

asio::awaitable<void> upload_chunks(OfflineSpool spool, QueueReceiver<SpeechChunk> passages,
                                    std::shared_ptr<Meetings> m, Counter pending, Counter sent,
                                    Uuid org, Uuid meeting, std::chrono::milliseconds first_delay,
                                    std::chrono::milliseconds longest_delay) {
    const SignInMark sign_in = current_sign_in(m->core());
    Context c{.m = std::move(m),
              .pending = std::move(pending),
              .sent = std::move(sent),
              .org = org,
              .meeting = meeting,
              .first_delay = first_delay,
              .longest_delay = longest_delay,
              .stop = nullptr,
              .sign_in = sign_in};
    // Both loops and the spool on a strand of their own, whatever executor the caller runs on.
    co_await on_own_strand(run_uploader(std::move(spool), std::move(passages), std::move(c)));
}

TaskHandle start_upload_chunks(OfflineSpool spool, QueueReceiver<SpeechChunk> passages,
                               std::shared_ptr<Meetings> m, Counter pending, Counter sent, Uuid org,
                               Uuid meeting, std::optional<SignInMark> sign_in) {
    auto strand = asio::make_strand(m->core().runtime->executor());
    auto stop = std::make_shared<StopSignal>(strand);
    const SignInMark mark = sign_in.value_or(current_sign_in(m->core()));
    // Sign-out stops it; it leaves the list when it ends.
    std::uint64_t id = 0;
    {
        auto d = m->data.lock();
        id = d->next_uploader++;
        // Held weakly: the list never keeps the stop (and its channel) past the task's life.
        d->uploader_stops.emplace(
            id, UploaderAtWork{org, meeting, [weak = std::weak_ptr<StopSignal>(stop)] {
                                   if (auto held = weak.lock()) held->request();
                               }});
    }
    // A sign-out that came before it was listed: it stops at its first turn.
    if (signed_out_since(m->core(), mark)) stop->request();
    std::weak_ptr<Meetings> weak = m;
    Context c{.m = std::move(m),
              .pending = std::move(pending),
              .sent = std::move(sent),
              .org = org,
              .meeting = meeting,
              .first_delay = kFirstDelay,
              .longest_delay = kLongestDelay,
              .stop = stop,
              .sign_in = mark};
    auto task = run_uploader(std::move(spool), std::move(passages), std::move(c));
    auto done = spawn_joinable(
        strand, run_listed_uploader(std::move(task), stop, weak, id, meeting), "chunk_uploader");
    return TaskHandle{std::move(done), [stop] { stop->request(); }};
}

}  // namespace brisko
