// A ShellPort for tests: records every call and lets the test play the person (answer windows,
// open URLs in a test "browser", pick folders).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/shell_port.h"

namespace brisko::test {

struct ShellCall {
    std::string op;  // "open_window", "close_window", "destroy_window", "emit", "refresh_tray",
                     // "show_notice", "schedule_notice_hide", "open_url", "open_main_ui",
                     // "show_agent_home", "show_settings", "set_autostart", "exit", "pick_folder"
    std::string label;    // window label, or the event's target label
    std::string event;    // for emit
    std::string payload;  // emit payload, URL, page, route or notice text
};

class RecordingShell : public ShellPort {
  public:
    // Hooks a test may set. They run on the calling thread, outside the shell's lock.
    std::function<void(const WindowSpec&, std::function<void(bool)>)> on_open_window;
    std::function<std::expected<void, std::string>(const std::string& url)> on_open_url;
    // The scripted folder dialog: sees what the picker was asked with and answers.
    std::function<FolderChoice(const FolderPickerRequest&)> on_pick_folder;

    void open_main_ui() override { record({"open_main_ui", "", "", ""}); }
    void show_agent_home(std::optional<std::string> route) override {
        record({"show_agent_home", "main", "", route.value_or("")});
    }
    void show_settings() override { record({"show_settings", "settings", "", ""}); }
    void open_window(WindowSpec spec, std::function<void(bool)> done) override {
        record({"open_window", spec.label, "", spec.page.empty() ? spec.url : spec.page});
        {
            std::lock_guard g(mutex_);
            open_.push_back(spec.label);
            specs_.push_back(spec);
        }
        if (on_open_window) {
            on_open_window(spec, done ? done : [](bool) {});
        } else if (done) {
            done(true);
        }
    }
    void close_window(std::string label) override {
        forget(label);
        record({"close_window", label, "", ""});
    }
    void destroy_window(std::string label) override {
        forget(label);
        record({"destroy_window", label, "", ""});
    }
    void emit(std::string event, std::string payload, std::string label) override {
        record({"emit", label, event, payload});
    }
    void refresh_tray() override { record({"refresh_tray", "", "", ""}); }
    void show_notice(NoticeDetails n) override {
        {
            std::lock_guard g(mutex_);
            notices_.push_back(n);
        }
        record({"show_notice", "notice", "notice", n.text});
    }
    void schedule_notice_hide() override { record({"schedule_notice_hide", "notice", "", ""}); }
    std::expected<void, std::string> open_url(const std::string& url) override {
        record({"open_url", "", "", url});
        if (on_open_url) return on_open_url(url);
        return {};
    }
    std::expected<bool, std::string> autostart_enabled() override {
        std::lock_guard g(mutex_);
        return autostart_;
    }
    std::expected<void, std::string> set_autostart(bool on) override {
        record({"set_autostart", "", "", on ? "true" : "false"});
        std::lock_guard g(mutex_);
        autostart_ = on;
        return {};
    }
    void pick_folder(FolderPickerRequest request, std::function<void(FolderChoice)> done) override {
        record({"pick_folder", "", "", request.start_folder.value_or("")});
        done(on_pick_folder ? on_pick_folder(request) : FolderChoice(std::nullopt));
    }
    void exit(int code) override { record({"exit", "", "", std::to_string(code)}); }

    std::vector<ShellCall> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }
    std::vector<ShellCall> calls(const std::string& op) const {
        std::vector<ShellCall> out;
        for (auto& c : calls())
            if (c.op == op) out.push_back(c);
        return out;
    }
    // Payloads of one event, in order.
    std::vector<std::string> events(const std::string& event) const {
        std::vector<std::string> out;
        for (auto& c : calls())
            if (c.op == "emit" && c.event == event) out.push_back(c.payload);
        return out;
    }
    std::vector<std::string> open_windows() const {
        std::lock_guard g(mutex_);
        return open_;
    }
    // Every notice shown, whole, in order.
    std::vector<NoticeDetails> notices() const {
        std::lock_guard g(mutex_);
        return notices_;
    }
    // Every window asked for, with the settings it was asked with, in order.
    std::vector<WindowSpec> opened_specs() const {
        std::lock_guard g(mutex_);
        return specs_;
    }
    void clear() {
        std::lock_guard g(mutex_);
        calls_.clear();
    }
    // Waits (real time, as a hang guard) until a call matches.
    bool wait_for(const std::function<bool(const ShellCall&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock g(mutex_);
        return changed_.wait_for(g, limit, [&] {
            for (auto& c : calls_)
                if (pred(c)) return true;
            return false;
        });
    }

  private:
    void record(ShellCall c) {
        {
            std::lock_guard g(mutex_);
            calls_.push_back(std::move(c));
        }
        changed_.notify_all();
    }
    void forget(const std::string& label) {
        std::lock_guard g(mutex_);
        std::erase(open_, label);
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ShellCall> calls_;
    std::vector<std::string> open_;
    std::vector<WindowSpec> specs_;
    std::vector<NoticeDetails> notices_;
    bool autostart_ = false;
};

}  // namespace brisko::test
