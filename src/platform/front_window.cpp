/*
 * Keeps one front-window reader for the whole process behind a mutex, with a headless one made on
 * first request if none is set.
 */
#include "platform/front_window.hpp"

#include <mutex>

#include "platform/headless/front_window.hpp"

namespace pimu::platform {

namespace {

std::mutex g_mutex;
std::shared_ptr<FrontWindowReader> g_reader;

}  // namespace

std::shared_ptr<FrontWindowReader> front_window_reader() {
    std::lock_guard lock(g_mutex);
    if (!g_reader)
        g_reader = std::make_shared<headless::FrontWindowReader>();
    return g_reader;
}

// A null reader brings the headless fallback back at the next request.
void set_front_window_reader(std::shared_ptr<FrontWindowReader> reader) {
    std::lock_guard lock(g_mutex);
    g_reader = std::move(reader);
}

}  // namespace pimu::platform
