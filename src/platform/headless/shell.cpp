/*
 * Runs posted functions one at a time on the thread that calls run(), and keeps windows and
 * delivered events as plain records. Commands take another path: invoke() calls the handler
 * directly on the caller's thread and hands back a future. One mutex guards the shared state, and
 * one condition variable announces new work, new events, the main-thread id and quitting. The quit
 * flag is not reset, so a loop started after quit() only empties the queue and returns.
 */
#include "platform/headless/shell.hpp"

#include <atomic>

namespace pimu::platform::headless {

Shell::Shell() = default;

Shell::~Shell() {
    // The loop must be told to stop before the join, or the join would wait forever; destroying a
    // thread that is still joinable would end the process.
    quit();
    if (m_background.joinable())
        m_background.join();
}

void Shell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::future<Reply> Shell::invoke(std::string label, std::string command, std::string args_json) {
    // Shared with the reply callback, which the handler may keep and call after invoke() has
    // returned. If every copy of the callback is dropped unanswered, the future reports a broken
    // promise.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    InvokeHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    if (!handler) {
        promise->set_value(Reply::error("Command " + command + " not found"));
        return future;
    }
    // A second reply would be a bug in the caller; the promise would throw, so it is refused here.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    handler(std::move(label), std::move(command), std::move(args_json), [promise, answered](Reply r) {
        if (!answered->exchange(true))
            promise->set_value(std::move(r));
    });
    return future;
}

void Shell::deliver_to(std::string_view label, std::string_view event, std::string payload_json) {
    std::lock_guard lock(m_mutex);
    if (!m_windows.contains(std::string(label)))
        return;
    m_events.push_back({std::string(label), std::string(event), std::move(payload_json)});
    // Loop and event waiters sleep on the same condition variable, so notify_one could wake the
    // wrong one.
    m_changed.notify_all();
}

void Shell::deliver_all(std::string_view event, std::string payload_json) {
    std::lock_guard lock(m_mutex);
    // One entry stands for all windows, and it is recorded even when there are none.
    m_events.push_back({"*", std::string(event), std::move(payload_json)});
    m_changed.notify_all();
}

void Shell::post_main(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(fn));
    m_changed.notify_all();
}

bool Shell::is_main_thread() const {
    std::lock_guard lock(m_mutex);
    return std::this_thread::get_id() == m_main_id;
}

void Shell::attach_windows(platform::Windows* windows) {
    std::lock_guard lock(m_mutex);
    m_windows_api = windows;
}

platform::Windows* Shell::windows() {
    std::lock_guard lock(m_mutex);
    return m_windows_api;
}

void Shell::add_window(std::string label) {
    std::lock_guard lock(m_mutex);
    m_windows.insert(std::move(label));
}

void Shell::remove_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    m_windows.erase(label);
}

bool Shell::has_window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

std::expected<void, std::string> Shell::create_window(const WindowSpec& spec) {
    std::lock_guard lock(m_mutex);
    // The insert is both the check and the reservation, so two threads cannot create the same
    // label.
    if (!m_windows.insert(spec.label).second)
        return std::unexpected("a window labelled " + spec.label + " already exists");
    m_specs.push_back(spec);
    return {};
}

std::optional<WindowSpec> Shell::window_spec(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    for (const auto& s : m_specs)
        if (s.label == label)
            return s;
    return std::nullopt;
}

void Shell::run() {
    std::unique_lock lock(m_mutex);
    m_main_id = std::this_thread::get_id();
    m_changed.notify_all();
    for (;;) {
        m_changed.wait(lock, [&] { return m_quit || !m_queue.empty(); });
        // Quitting still drains the queue: with two functions waiting when quit() is called, both
        // run and the third pass returns.
        if (m_queue.empty())
            return;
        auto fn = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked while the function runs, so it can call post_main(), quit() or deliver_all()
        // without deadlocking.
        lock.unlock();
        fn();
        lock.lock();
    }
}

void Shell::run_in_background() {
    m_background = std::thread([this] { run(); });
    // Wait until the loop owns the main-thread id, so is_main_thread() answers right at once.
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_main_id == m_background.get_id() || m_quit; });
}

void Shell::quit() {
    std::lock_guard lock(m_mutex);
    m_quit = true;
    m_changed.notify_all();
}

std::vector<RecordedEvent> Shell::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::optional<RecordedEvent> Shell::wait_for_event(std::string_view event, std::chrono::milliseconds timeout,
                                                   std::size_t from) const {
    std::unique_lock lock(m_mutex);
    std::optional<RecordedEvent> found;
    // The condition is tested before the first sleep, so an event already recorded returns at
    // once; a timeout leaves the result empty. Indices refer to the current list, so
    // clear_events() makes an earlier `from` out of date.
    m_changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < m_events.size(); ++i)
            if (m_events[i].event == event) {
                found = m_events[i];
                return true;
            }
        return false;
    });
    return found;
}

void Shell::clear_events() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

}  // namespace pimu::platform::headless
