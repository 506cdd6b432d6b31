// The meeting notes' controller: all of their state behind one lock, the snapshot the pages see,
// and the operations the shell, the tray and the tasks call. No Asio here: the coroutine roads
// are declared in tasks.h.
//
// Lock order: the meetings lock first, then Core's (the snapshot reads Core.prefs and, through
// has_session, Core.refresh_token while it holds the meetings lock). No code takes the meetings
// lock while it holds a Core lock.
#pragma once

#include <meeting_audio/call_apps.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/guarded.h"
#include "core/notes_hooks.h"
#include "core/program_timer.h"
#include "core/sync.h"
#include "core/types.h"

namespace brisko {

using CallApp = meeting_audio::CallApp;
// Instants of the program's timer time (manual in tests), not the wall time.
using MonoTime = ProgramClock::time_point;

struct Consent {
    std::string country;
    std::string country_name;
    std::string rule;
    std::string reminder;
    std::string notice;
    std::string why;
    bool operator==(const Consent&) const = default;
};

struct MeetingSettings {
    bool auto_offer = true;
    std::optional<std::string> language;
    bool remind_attendees = true;
    std::string provider;
    Consent consent;
    bool operator==(const MeetingSettings&) const = default;
};

Consent default_consent();
MeetingSettings default_meeting_settings();

struct MeetingLevels {
    float me = 0;
    float them = 0;
    bool me_speaking = false;
    bool them_speaking = false;
};

struct LastMeeting {
    Uuid id;
    std::string label;
    std::int64_t ended_at = 0;  // Unix ms
};

enum class SessionPhase : std::uint8_t { starting, recording, finishing };
std::string_view phase_name(SessionPhase phase);

// The running note-taking session, as the controller keeps it.
struct MeetingSession {
    std::optional<CallApp> app;  // none when notes were started by hand
    std::optional<Uuid> meeting_id;
    MonoTime started{};
    std::int64_t started_at = 0;  // Unix ms
    SessionPhase phase = SessionPhase::starting;
    // Shared with the upload tasks, which count without the meetings lock.
    std::shared_ptr<std::atomic<std::uint64_t>> pending =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> sent =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    bool realtime = false;
    bool mic_only = false;
    // Keeps one permit: a stop given before the session waits for it is seen at its next wait.
    std::shared_ptr<Notify> stop = std::make_shared<Notify>();
    // A start of new notes while this session finishes: it leaves the uploads still under way to
    // the background flush at once. Keeps one permit, as `stop` does.
    std::shared_ptr<Notify> hand_off = std::make_shared<Notify>();
};

// A start of notes: for the call app offered, or none when the person starts them by hand.
using StartRequest = std::optional<CallApp>;

// A passage uploader still at work, for the meeting it uploads to, with the way to stop it.
struct UploaderAtWork {
    Uuid org;
    Uuid meeting;
    std::function<void()> stop;
};

// A meeting created at the service and not yet ended or deleted there, with the sign-in it
// belongs to. Whoever ends it claims it first, so it is ended once: its session or flush, or a
// sign-out, which ends it under that sign-in before the tokens go.
struct OpenMeeting {
    enum class Claim : std::uint8_t { none, own, sign_out };
    Uuid org;
    Uuid meeting;
    std::uint64_t sign_in = 0;  // the SignInMark of its session
    Claim claim = Claim::none;
};

// What the HUD says of one live stream's transcript while it doesn't carry the stream's words:
// its connection dropped and is being reopened, or it stopped for the rest of the meeting.
struct LiveNews {
    enum class Kind : std::uint8_t { dropped, stopped };
    Kind kind = Kind::dropped;
    std::string error;  // why a stopped transcript stopped
    bool kept = false;  // the stream's speech goes up as passages: their uploader still runs
    bool operator==(const LiveNews&) const = default;
};
// By stream: the microphone's, then the system audio's.
using LiveNewsByStream = std::array<std::optional<LiveNews>, 2>;

// The warning the pages show: `warning` (the devices', the disk's, the uploads'), then each live
// stream's news, one piece a line. A piece alone says it as it always has; beside another, each
// piece names its stream first, so neither hides the other.
std::optional<std::string> shown_warning(const std::optional<std::string>& warning,
                                         const LiveNewsByStream& live);

struct MeetingsData {
    MeetingSettings settings = default_meeting_settings();
    std::optional<CallApp> offer;
    std::optional<LastMeeting> last;
    std::optional<std::string> warning;
    // The running meeting's live streams; each stream sets and clears only its own.
    LiveNewsByStream live_news;
    std::optional<std::string> error;
    std::optional<std::string> interrupted_note;
    // Three states: nothing waiting, a start by hand waiting ({nullopt}), a start for an app.
    std::optional<StartRequest> explainer_request;
    std::optional<MeetingSession> session;
    // A start that waits for the finishing session to go; it has passed the explainer gate.
    std::optional<StartRequest> start_after_finish;
    std::set<std::string> dismissed;
    std::map<std::string, MonoTime> last_seen;
    MeetingLevels levels;
    std::optional<Uuid> org_id;
    // Meetings an earlier run was killed in, still open at the service: ended once the sign-in
    // kept from that run answers. Dropped at sign-out, since another person may sign in next.
    std::vector<Uuid> left_open;
    // Whether the sound server answered the watcher's last listing; until one has, detection
    // isn't known to work.
    bool detection = false;
    // The passage uploaders still at work (a session's, or an offline flush's); sign-out ends
    // their meetings, then stops every one, and each then deletes its spool.
    std::map<std::uint64_t, UploaderAtWork> uploader_stops;
    std::uint64_t next_uploader = 0;
    // Every meeting created and not yet ended or deleted, whatever runs for it now (its session,
    // a flush, live streams after a hand-over).
    std::vector<OpenMeeting> open_meetings;
    // Meetings asked for at the service and not yet answered.
    std::size_t creating = 0;
    // The sign-in a sign-out is ending the meetings of: no new meeting is created for it.
    std::optional<std::uint64_t> signing_out;
};

// The snapshot the pages see: a plain copy, nothing in it refers back to the controller.
struct MeetingState {
    struct Offer {
        std::string platform;
        std::string label;
    };
    struct Session {
        std::optional<Uuid> meeting_id;
        std::string platform;
        std::string label;
        std::int64_t started_at = 0;
        std::int64_t elapsed_secs = 0;
        std::string mode;
        std::uint64_t pending = 0;
        std::uint64_t sent = 0;
        std::string phase;
        bool mic_only = false;
    };
    std::string state;
    bool signed_in = false;
    MeetingSettings settings;
    std::optional<Offer> offer;
    std::optional<Session> session;
    std::optional<LastMeeting> last;
    std::optional<std::string> warning;
    std::optional<std::string> error;
    MeetingLevels levels;
    bool explainer_seen = false;
    std::string platform{kPlatform};
    bool detection = false;
    std::optional<std::string> interrupted_note;
};

// The compact JSON of the snapshot, members in their fixed order.
std::string meeting_state_json(const MeetingState& state);
// A level as the shortest text that reads back as the same float, ".0" on whole values; null
// when it is not finite.
std::string level_json(float level);

class Meetings;

// Runs one meeting session (capture to upload) for a start that passed the explainer gate.
class SessionRunner {
  public:
    virtual ~SessionRunner() = default;
    virtual void start(std::shared_ptr<Meetings> meetings, StartRequest request) = 0;
};

// The names of the processes capturing audio input, in the sound server's order; nullopt when
// the server did not answer. Blocks.
using InputLister = std::function<std::optional<std::vector<std::string>>()>;

class Meetings final : public NotesHooks, public std::enable_shared_from_this<Meetings> {
  public:
    // Made once at set-up, before any task starts; registers itself as Core's notes.
    static std::shared_ptr<Meetings> create(std::shared_ptr<Core> core, MeetingSettings settings,
                                            std::optional<std::string> interrupted_note);

    Core& core() const { return *core_; }
    const std::shared_ptr<Core>& core_ptr() const { return core_; }

    mutable Guarded<MeetingsData> data;
    // Set at set-up, before any task starts; none: starts of notes go nowhere.
    std::shared_ptr<SessionRunner> runner;
    InputLister lister;
    // Listings the call watcher has finished; lets a caller see that a pass has run.
    std::atomic<std::uint64_t> watcher_passes{0};
    // Notified when a meeting's creation has been answered: a sign-out waits for it to end the
    // meeting too.
    Notify creations_answered;

    // What the rest of the program asks (NotesHooks).
    bool active() const override;
    bool finishing() const override;
    SyncAwaitable<void> end_meetings_before_sign_out() override;
    void sign_out() override;
    void start_by_hand() override;
    void stop() override;

    // The page commands. The settings two run as tasks (their bodies are in tasks.cpp); the
    // others are short and run where they are called.
    MeetingState meeting_state();
    MeetingState meeting_start();
    void meeting_stop();
    MeetingState meeting_dismiss_note();
    void meeting_offer_answer(bool accept);
    void meeting_explainer_answer(bool go);
    SyncAwaitable<std::expected<MeetingState, std::string>> meeting_set_language(
        std::optional<std::string> language);
    SyncAwaitable<std::expected<MeetingState, std::string>> meeting_set_auto_offer(bool on);

    explicit Meetings(std::shared_ptr<Core> core);

  private:
    std::shared_ptr<Core> core_;
};

MeetingState meeting_snapshot(Meetings& m);
// Publishes a fresh snapshot as meeting-changed, then refreshes the tray, also when the emit
// failed.
void emit_meeting_changed(Meetings& m);
bool is_taking_notes(Meetings& m);
// Whether the running session is finishing (its capture stopped, its uploads winding down).
bool is_finishing(Meetings& m);
void stop_taking_notes(Meetings& m);
// The person's Stop (the page's or the tray's): besides stopping, it turns the call down as "Not
// now" does, so the call it was for is not offered again until its app lets go of the
// microphone. For notes started by hand, that is every call app the watcher saw last.
void stop_notes_by_person(Meetings& m);

// Starting notes, with the first-run explainer in front of the session.
// A start while a session finishes waits for that session to hand its uploads to the background
// flush and go.
void start_taking_notes(const std::shared_ptr<Meetings>& m, StartRequest request);
// The start that waited for the finishing session, once that session has gone; nothing when none
// waits or the person has signed out meanwhile.
void start_after_finish(const std::shared_ptr<Meetings>& m);
void on_explainer_answer(const std::shared_ptr<Meetings>& m, bool go);
bool is_dismissed(const std::set<std::string>& dismissed, const std::string& key);

}  // namespace brisko
