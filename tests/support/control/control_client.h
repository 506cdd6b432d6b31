// The test side of the program's control channel (src/shell/test_control.h): one request at a
// time over the Unix socket, and waits for states the test can see (a window shown, a page
// condition met), checked again and again with real time only as a hang guard.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brisko::test {

class ControlClient {
  public:
    // Connects to the program's socket, waiting (up to `guard`) for the program to open it.
    static std::optional<ControlClient> connect(const std::string& socket_path,
                                                std::chrono::milliseconds guard);
    ControlClient(ControlClient&& other) noexcept;
    ControlClient& operator=(ControlClient&&) = delete;
    ~ControlClient();

    // Sends one request and reads its answer; {"ok":false,"error":…} when the channel failed.
    nlohmann::json request(const nlohmann::json& message);

    // The open windows as the program lists them.
    nlohmann::json windows();
    // The window whose label starts with `prefix` once it is open and visible; its label.
    std::optional<std::string> wait_window(const std::string& prefix,
                                           std::chrono::milliseconds guard);
    // Whether no window whose label starts with `prefix` is left, within `guard`.
    bool wait_window_gone(const std::string& prefix, std::chrono::milliseconds guard);
    // Runs an async function body in the window's page; its value, or the failure as
    // {"ok":false,…} in `error`.
    nlohmann::json eval(const std::string& label, const std::string& body,
                        std::string* error = nullptr);
    // Whether the page's JavaScript `expression` becomes true within `guard`.
    bool wait_for(const std::string& label, const std::string& expression,
                  std::chrono::milliseconds guard);
    // A pointer click at the centre of the element `selector`, the pointer resting there `rest`
    // before the press; the error text, empty on success.
    std::string click(const std::string& label, const std::string& selector,
                      std::chrono::milliseconds rest = std::chrono::milliseconds(0));
    // Writes a PNG of what the window shows; the error text, empty on success.
    std::string snapshot(const std::string& label, const std::string& png_path);
    // Writes a PNG of what the screen shows where the window is (its frame and a margin of the
    // desktop around it); the error text, empty on success.
    std::string screen(const std::string& label, const std::string& png_path);
    // The window's X window id, or none.
    std::optional<unsigned long> xid(const std::string& label);

  private:
    explicit ControlClient(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buffered_;
};

}  // namespace brisko::test
