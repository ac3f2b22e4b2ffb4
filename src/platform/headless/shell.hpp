// The in-memory shell: a plain main loop and windows kept as records. Used by the tests and by
// runs without a desktop. It records every event delivered, so tests can read them back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace pimu::platform::headless {

struct RecordedEvent {
    std::string target;  // a window label, or "*" for every window
    std::string event;
    std::string payload_json;
};

class Shell final : public platform::Shell {
public:
    Shell();
    ~Shell() override;

    void set_invoke_handler(InvokeHandler handler) override;
    // Invokes a command as the page of window `label` would; the future holds the reply.
    std::future<Reply> invoke(std::string label, std::string command, std::string args_json);

    void deliver_to(std::string_view label, std::string_view event, std::string payload_json) override;
    void deliver_all(std::string_view event, std::string payload_json) override;
    void post_main(std::function<void()> fn) override;
    [[nodiscard]] bool is_main_thread() const override;

    // Lends the shell a windows record (tests of window placement); null detaches it.
    void attach_windows(platform::Windows* windows);
    [[nodiscard]] platform::Windows* windows() override;

    // Windows that exist; events to other labels are dropped, as on the desktop.
    void add_window(std::string label);
    void remove_window(const std::string& label);
    [[nodiscard]] bool has_window(const std::string& label) const override;
    // Records the window under its label; a label that exists already is refused.
    std::expected<void, std::string> create_window(const WindowSpec& spec) override;
    // The description a window was created with (windows added with add_window have none).
    [[nodiscard]] std::optional<WindowSpec> window_spec(const std::string& label) const;

    // Runs the main loop on the calling thread, which becomes the main thread, until quit().
    void run() override;
    // Runs the main loop on a thread of its own (for tests); stopped by quit() or the destructor.
    void run_in_background();
    void quit() override;

    [[nodiscard]] std::vector<RecordedEvent> events() const;
    // Waits until an event named `event` has been recorded (at or after index `from`).
    std::optional<RecordedEvent> wait_for_event(std::string_view event, std::chrono::milliseconds timeout,
                                                std::size_t from = 0) const;
    void clear_events();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<std::function<void()>> m_queue;
    std::vector<RecordedEvent> m_events;
    InvokeHandler m_handler;
    std::set<std::string> m_windows;
    std::vector<WindowSpec> m_specs;
    bool m_quit = false;
    std::thread::id m_main_id;
    std::thread m_background;
    platform::Windows* m_windows_api = nullptr;
};

}  // namespace pimu::platform::headless
