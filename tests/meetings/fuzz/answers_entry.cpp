#include <array>
#include <cstdlib>

#include "base/json.h"
#include "entries.h"
#include "meetings/api.h"
#include "meetings/session.h"
#include "meetings/settings.h"

namespace brisko::test {

bool fuzz_meetings_answer(std::string_view bytes) {
    if (bytes.empty()) return false;
    static constexpr std::array<unsigned, 10> kStatus = {200, 201, 204, 400, 401,
                                                         404, 409, 429, 500, 503};
    const unsigned status = kStatus[static_cast<unsigned char>(bytes[0]) % kStatus.size()];
    auto answer = sort_answer(status, bytes.substr(1));
    if (!answer) {
        (void)api_error_display(answer.error());
        return false;
    }
    const nlohmann::json& value = *answer;
    (void)read_meeting_settings(value);
    (void)read_meeting_id(value);
    (void)string_member(json_member(value, "organisation"), "id");
    auto session = read_stt_session(value);
    if (!session) return false;
    // The session's config goes out as the stream's first message: it must be written and
    // read back within the same limits.
    const SttSession copy = *session;
    if (!read_json(stt_config_message(copy, {"en"}))) std::abort();
    return true;
}

}  // namespace brisko::test
