// The fake service's meetings routes: creating a meeting (once per Idempotency-Key), its
// speech-to-text session, segment batches, passages, the end and the deletion. Each meeting keeps
// what was sent to it, so tests can assert on the service's view as well as on the request log.
#include <algorithm>

#include "state.h"

namespace brisko::fake::detail {

using nlohmann::json;

namespace {

Reply not_found() { return Reply::json(404, {{"title", "Not Found"}}); }

}  // namespace

FakeMeeting* State::find_meeting(const std::string& id) {
    auto it = std::find_if(meetings_.begin(), meetings_.end(),
                           [&](const FakeMeeting& m) { return m.id == id; });
    return it == meetings_.end() ? nullptr : &*it;
}

std::vector<FakeMeeting> State::meetings() const {
    std::lock_guard lock(mutex_);
    return meetings_;
}

// parts: v1 orgs {org} meetings [{id} [action]]
Reply State::meetings_reply(const Request& request, const std::vector<std::string>& parts) {
    const auto& m = request.method;
    const std::string& org = parts[2];
    if (parts.size() == 4 && m == "POST") {
        const json body = request.json();
        if (!body.is_object()) {
            return Reply::json(422, {{"detail", "the meeting is not a JSON object"}});
        }
        const auto key = request.header("Idempotency-Key");
        std::string id;
        {
            std::lock_guard lock(mutex_);
            // A repeated create with the same key is the same meeting.
            for (const auto& existing : meetings_) {
                if (key && existing.idempotency_key == key && existing.org == org) {
                    return Reply::json(201, {{"id", existing.id}, {"status", "recording"}});
                }
            }
        }
        id = new_uuid();
        {
            std::lock_guard lock(mutex_);
            meetings_.push_back(
                FakeMeeting{.id = id, .org = org, .idempotency_key = key, .created = body});
        }
        notify();
        return Reply::json(201, {{"id", id}, {"status", "recording"}});
    }
    if (parts.size() < 5) {
        return not_found();
    }
    const std::string& id = parts[4];
    std::unique_lock lock(mutex_);
    FakeMeeting* meeting = find_meeting(id);
    // Meetings this service did not create still answer as the healthy service would, so a test
    // can use any id; they are only not recorded.
    FakeMeeting scratch;
    if (meeting == nullptr) {
        meeting = &scratch;
    } else if (meeting->deleted) {
        return not_found();
    }
    if (parts.size() == 5 && m == "DELETE") {
        meeting->deleted = true;
        lock.unlock();
        notify();
        return Reply{.status = 204};
    }
    if (parts.size() != 6 || m != "POST") {
        return not_found();
    }
    const auto& action = parts[5];
    const json body = request.json();
    if (action == "stt-session") {
        meeting->stt_streams.push_back(body.is_object() ? body.value("stream", "") : "");
        if (!stt_session_) {
            return Reply::json(409, {{"detail", "no live transcription for this meeting"}});
        }
        return Reply::json(200, *stt_session_);
    }
    if (action == "segments" || action == "chunks") {
        if (meeting->ended) {
            return Reply::json(409, {{"detail", "the meeting is no longer recording"}});
        }
        if (action == "segments") {
            meeting->segments.push_back(body);
        } else {
            meeting->chunk_queries.push_back(request.query);
            meeting->chunk_sizes.push_back(request.body.size());
        }
        lock.unlock();
        notify();
        return Reply::json(201, json::object());
    }
    if (action == "end") {
        meeting->ended = true;
        lock.unlock();
        notify();
        return Reply::json(200, {{"id", id}, {"status", "processing"}});
    }
    return not_found();
}

}  // namespace brisko::fake::detail
