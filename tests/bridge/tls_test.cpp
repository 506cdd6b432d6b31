// https and wss verify the service: a peer signed by a trusted CA is accepted, others refused.
#include "bridge_env.h"
#include "test_pki.h"

namespace brisko::test {
namespace {

using fake::FakeService;

// Each case runs a fresh environment whose service speaks TLS with a certificate for the listed
// names. A case passes only when both the device registration and the bridge session agree on
// acceptance.
TEST(BridgeTls, VerifiesThePeer) {
    // A separate test PKI whose CA never signed the service's certificate; trusting only it is
    // what makes the service's CA unknown.
    auto stranger = fake::make_test_pki({"127.0.0.1"});
    ASSERT_TRUE(stranger) << stranger.error();
    struct Case {
        const char* name;
        std::vector<std::string> cert_names;
        bool trust_service_ca;
        bool accepted;
    };
    const Case cases[] = {
        {"trusted CA, matching name", {"127.0.0.1", "localhost"}, true, true},
        {"unknown CA", {"127.0.0.1", "localhost"}, false, false},
        {"trusted CA, certificate for another name", {"localhost"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeEnvOptions options;
        options.service.tls = true;
        options.service.cert_names = c.cert_names;
        // The trusted set is replaced, not extended, so the service's chain has nothing to verify
        // against.
        if (!c.trust_service_ca) options.trusted_ca = stranger->ca_pem;
        BridgeEnv env(options);
        ASSERT_TRUE(env.core->config.api_url.starts_with("https://"));
        env.sign_in();

        auto device = env.run(register_device(env.core, "at-1"));
        EXPECT_EQ(device.has_value(), c.accepted) << (device ? "" : device.error());
        // A refused handshake means no request reaches the service, so the count is 1 only when
        // the peer was accepted.
        EXPECT_EQ(env.svc.count("GET", "/v1/me"), c.accepted ? 1u : 0u);

        // value_or(Uuid{}) lets the session start even after a failed registration; it must then
        // end before ready without opening a device connection.
        auto outcome = boost::asio::co_spawn(
            env.runtime->executor(), bridge_session(env.core, device.value_or(Uuid{}), "at-1"),
            boost::asio::use_future);
        if (c.accepted) {
            ASSERT_TRUE(eventually([&] { return env.status() == Status::connected; }));
            env.svc.device_close(4402);
            EXPECT_EQ(outcome.get(), BridgeOutcome::dropped_after_ready);
        } else {
            EXPECT_EQ(outcome.get(), BridgeOutcome::dropped_before_ready);
            EXPECT_EQ(env.svc.device_connections(), 0u);
        }
    }
}

}  // namespace
}  // namespace brisko::test
