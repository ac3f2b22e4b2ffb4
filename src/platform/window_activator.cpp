/*
 * Holds one process-wide activator behind a mutex; callers share its ownership, so one already
 * handed out survives being replaced.
 */
#include "platform/window_activator.hpp"

#include <mutex>

namespace pimu::platform {

namespace {

class NoWindows final : public WindowActivator {
public:
    std::optional<std::string> activate_window_of(std::int32_t) override { return std::nullopt; }
};

std::mutex g_mutex;
std::shared_ptr<WindowActivator> g_activator;

}  // namespace

std::shared_ptr<WindowActivator> window_activator() {
    std::lock_guard lock(g_mutex);
    if (!g_activator) g_activator = std::make_shared<NoWindows>();
    return g_activator;
}

void set_window_activator(std::shared_ptr<WindowActivator> activator) {
    std::lock_guard lock(g_mutex);
    g_activator = std::move(activator);
}

}  // namespace pimu::platform
