// The meetings tests' harness: the Core harness with a meetings controller whose session runner
// only records the starts it is given and stands a recording session in for the real one.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core_env.h"
#include "fake_service.h"
#include "meetings/meetings.h"

namespace brisko::test {

// The service's meetings of the signed-in person's organisation.
inline std::string meetings_path() {
    return std::string("/v1/orgs/") + fake::FakeService::kOrgId + "/meetings";
}

class RecordingRunner final : public SessionRunner {
  public:
    void start(std::shared_ptr<Meetings> m, StartRequest request) override {
        {
            std::lock_guard g(mutex_);
            starts_.push_back(request);
        }
        MeetingSession s;
        s.app = std::move(request);
        s.phase = SessionPhase::recording;
        s.started = ProgramClock::now();
        m->data.lock()->session = std::move(s);
    }
    std::vector<StartRequest> starts() const {
        std::lock_guard g(mutex_);
        return starts_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<StartRequest> starts_;
};

struct MeetingsEnv : CoreEnv {
    explicit MeetingsEnv(CoreEnvOptions o = {}) : CoreEnv(std::move(o)) {
        m = Meetings::create(core, default_meeting_settings(), std::nullopt);
        m->runner = runner;
    }
    // Signed in, past the first meeting's explainer: a start goes straight to recording.
    void sign_in_for_meetings() {
        sign_in();
        core->prefs.lock()->meeting_explainer_seen = true;
    }
    // The newest meeting-changed payload, parsed; null when none was sent.
    nlohmann::json last_meeting_event() const {
        auto all = shell.events("meeting-changed");
        return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
    }

    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    std::shared_ptr<Meetings> m;
};

}  // namespace brisko::test
