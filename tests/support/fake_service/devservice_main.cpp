// brisko-devservice: the fake service run as the local development service, with its control
// routes under /dev/ (scripts/dev drives them). Prints every request and device message it
// receives as one JSON line on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "dev_control.h"
#include "fake_service.h"
#include "fake_stt.h"

namespace {

// A few words back now and then while audio streams in, so live segments reach the service.
brisko::fake::SttScript live_script() {
    brisko::fake::SttScript script;
    for (std::size_t frame = 100, n = 1; n <= 60; frame += 100, ++n) {
        script.after_frame[frame] = {brisko::fake::SttStep::send(
            brisko::fake::FakeStt::tokens({{.text = "Live words " + std::to_string(n) + ". "}}))};
    }
    return script;
}

int usage() {
    std::cerr
        << "usage: brisko-devservice [--port N] [--host ADDRESS] [--accept-refresh-token T]...\n"
           "                         [--live-notes]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    brisko::fake::FakeServiceOptions options;
    options.port = 8088;
    std::vector<std::string> tokens;
    bool live_notes = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--live-notes") {
            live_notes = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                return usage();
            }
            options.port = static_cast<unsigned short>(port);
        } else if (arg == "--host") {
            options.host = value;
        } else if (arg == "--accept-refresh-token") {
            tokens.push_back(value);
        } else {
            return usage();
        }
    }

    // Block the stop signals before the service's thread starts, so only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    static std::mutex out;
    options.echo = [](const std::string& line) {
        std::lock_guard lock(out);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    // The control routes drive the app by hand; they are for this machine only.
    if (options.host != "127.0.0.1" && options.host != "::1") {
        std::cerr << "brisko-devservice: the control routes need a loopback address\n";
        return 2;
    }
    try {
        // Plain WebSocket on loopback, like the service itself: the app has no way to be told
        // of the fake's own certificate authority outside the tests.
        std::unique_ptr<brisko::fake::FakeStt> stt;
        brisko::fake::DevControlOptions control;
        if (live_notes) {
            stt = std::make_unique<brisko::fake::FakeStt>(
                brisko::fake::FakeSttOptions{.tls = false, .host = options.host});
            stt->set_script(live_script());
            control.stt_url = stt->url();
            control.stt_api_key = brisko::fake::SttScript{}.api_key;
            control.live = true;
        }
        brisko::fake::FakeService service(std::move(options));
        for (auto& t : tokens) {
            service.accept_refresh_token(std::move(t));
        }
        brisko::fake::add_dev_control(service, std::move(control));
        if (stt) {
            std::cerr << "brisko-devservice: live speech-to-text on " << stt->url() << "\n";
        }
        std::cerr << "brisko-devservice listening on " << service.url() << " (issuer "
                  << service.issuer_url() << ", web app " << service.url() << "/app/)\n";
        int sig = 0;
        sigwait(&signals, &sig);
    } catch (const std::exception& e) {
        std::cerr << "brisko-devservice: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
