// brisko-devservice: the fake service run as the local development service. Prints every request
// and device message it receives as one JSON line on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "fake_service.h"

namespace {

int usage() {
    std::cerr
        << "usage: brisko-devservice [--port N] [--host ADDRESS] [--accept-refresh-token T]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    brisko::fake::FakeServiceOptions options;
    options.port = 8088;
    std::vector<std::string> tokens;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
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
    try {
        brisko::fake::FakeService service(std::move(options));
        for (auto& t : tokens) {
            service.accept_refresh_token(std::move(t));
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
