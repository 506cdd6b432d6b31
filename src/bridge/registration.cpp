#include "bridge/bridge.h"

#include "base/json.h"
#include "config/prefs.h"
#include "config/prefs_update.h"
#include "core/app_state.h"
#include "core/async.h"
#include "core/core.h"
#include "net/http_client.h"

// A false alarm once these coroutines are inlined into each other, turned off for this file
// alone (g++ 12 rule, README).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brisko {

using nlohmann::json;

void bearer_header(net::HttpRequest& request, std::string_view access_token) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
}

namespace {

// Sends one request and reads its answer as JSON: a transport failure, a status from 400 to 599
// or a body that is not JSON is a failure.
boost::asio::awaitable<std::expected<json, std::string>> fetch_json(Core& core,
                                                                    net::HttpRequest request) {
    const std::string url = request.url;
    auto answer = co_await core.http->send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status >= 400 && answer->status <= 599) {
        std::string status = std::to_string(answer->status);
        if (auto reason = net::reason_phrase(answer->status); !reason.empty()) {
            status += " " + std::string(reason);
        }
        co_return std::unexpected("the service answered " + status + " for " + url);
    }
    // A key given twice keeps its last value, as the service's answers have always been read.
    auto body = read_json(answer->body, {.refuse_duplicate_keys = false});
    if (!body && body.error() == JsonFault::invalid) {
        co_return std::unexpected("the answer from " + url + " is not JSON");
    }
    if (!body)
        co_return std::unexpected("the answer from " + url + ": " + json_fault_text(body.error()));
    co_return std::move(*body);
}

// The laptop's registration, kept for the next start. Outside the coroutine (g++ 12 rule, README).
OneShotReceiver<PrefsSaved> store_device(Core& core, Uuid device_id, std::optional<Uuid> person) {
    return update_prefs(core, [&](Prefs& prefs) {
        prefs.device_id = device_id;
        prefs.device_person = person;
        return true;
    });
}

}  // namespace

boost::asio::awaitable<std::expected<Uuid, std::string>> register_device(std::shared_ptr<Core> core,
                                                                         std::string access_token) {
    net::HttpRequest me_request;
    me_request.method = "GET";
    me_request.url = core->config.api_url + "/v1/me";
    bearer_header(me_request, access_token);
    me_request.timeout = scaled_limit(*core, kHttpLimit);
    auto me = co_await fetch_json(*core, std::move(me_request));
    if (!me) co_return std::unexpected(me.error());

    const auto person = json_uuid(json_member(json_member(&*me, "person"), "id"));
    {
        auto prefs = core->prefs.lock();
        if (prefs->device_person == person && prefs->device_id) co_return *prefs->device_id;
    }

    const json* org = json_member(json_member(&*me, "organisation"), "id");
    if (!org || !org->is_string()) co_return std::unexpected("no organisation");

    net::HttpRequest post;
    post.method = "POST";
    // The organisation id is the service's own text and goes into the path as it stands.
    post.url = core->config.api_url + "/v1/orgs/" + org->get<std::string>() + "/devices";
    bearer_header(post, access_token);
    post.headers.emplace_back("Content-Type", "application/json");
    post.body = device_record(computer_name(), os_version_text());
    post.timeout = scaled_limit(*core, kHttpLimit);
    auto created = co_await fetch_json(*core, std::move(post));
    if (!created) co_return std::unexpected(created.error());

    const auto device_id = json_uuid(json_member(&*created, "id"));
    if (!device_id) co_return std::unexpected("no device id");
    auto written = store_device(*core, *device_id, person);
    (void)co_await written.receive();
    co_return *device_id;
}

void push_folders(Core& core) {
    const std::string msg = folders_message(core.prefs.get());
    auto tx = core.bridge_tx.lock();
    if (tx->has_value()) (**tx)(msg);
}

}  // namespace brisko
