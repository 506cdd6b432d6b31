/*
 * Adapts the meetings controller to the MeetingCommands interface the dispatcher calls. A private
 * class wraps a shared Meetings, and most of its methods forward to the controller's free
 * functions. Offers are translated between OfferedCall and the controller's own offer and CallApp
 * forms. The lock-guarded data is touched directly only to clear the interrupted note and to take
 * the offer.
 */
#include "commands/meetings_adapter.h"

#include <utility>

#include "meetings/meetings.h"
#include "meetings/tasks.h"

namespace brisko {
namespace {

class ControllerCommands final : public MeetingCommands {
  public:
    explicit ControllerCommands(std::shared_ptr<Meetings> m) : m_(std::move(m)) {}

    std::expected<std::string, std::string> snapshot_json() override {
        return meeting_state_json(meeting_snapshot(*m_));
    }
    // A session that is finishing reports false, so a stop does not try to end it.
    bool is_taking_notes() override { return brisko::is_taking_notes(*m_) && !is_finishing(*m_); }
    void start_taking_notes(std::optional<OfferedCall> offer) override {
        StartRequest request;
        // With no offer the request stays default-constructed.
        if (offer) request = CallApp{offer->app_key, offer->platform, offer->label};
        brisko::start_taking_notes(m_, std::move(request));
    }
    void stop_taking_notes() override { brisko::stop_notes_by_person(*m_); }
    void clear_interrupted_note() override { m_->data.lock()->interrupted_note.reset(); }
    std::optional<OfferedCall> take_offer(bool dismiss) override {
        auto d = m_->data.lock();
        // The lock is held for the whole method, so clearing the offer and recording its dismissal
        // happen together.
        auto offer = std::exchange(d->offer, std::nullopt);
        if (!offer) return std::nullopt;
        if (dismiss) d->dismissed.insert(offer->key);
        return OfferedCall{offer->key, offer->platform, offer->label};
    }
    void emit_meeting_changed() override { brisko::emit_meeting_changed(*m_); }
    void on_explainer_answer(bool go) override { brisko::on_explainer_answer(m_, go); }
    boost::asio::awaitable<std::expected<std::string, std::string>> update_settings(
        nlohmann::json patch) override {
        auto state = co_await update_meeting_settings(m_, std::move(patch));
        // The controller's error text is passed through as it is; a new state is written as JSON
        // text.
        if (!state) co_return std::unexpected(std::move(state.error()));
        co_return meeting_state_json(*state);
    }

  private:
    std::shared_ptr<Meetings> m_;
};

}  // namespace

std::shared_ptr<MeetingCommands> meeting_commands(std::shared_ptr<Meetings> meetings) {
    return std::make_shared<ControllerCommands>(std::move(meetings));
}

}  // namespace brisko
