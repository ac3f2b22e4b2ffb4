// The front-window reader without a desktop: answers what it was given (nothing, by default).
#pragma once

#include <mutex>

#include "platform/front_window.hpp"

namespace pimu::platform::headless {

class FrontWindowReader final : public platform::FrontWindowReader {
public:
    bool trusted() override {
        std::lock_guard lock(m_mutex);
        return m_trusted;
    }
    std::optional<FrontWindow> front_window() override {
        std::lock_guard lock(m_mutex);
        return m_front;
    }

    void set(bool trusted, std::optional<FrontWindow> front) {
        std::lock_guard lock(m_mutex);
        m_trusted = trusted;
        m_front = std::move(front);
    }

private:
    std::mutex m_mutex;
    bool m_trusted = false;
    std::optional<FrontWindow> m_front;
};

}  // namespace pimu::platform::headless
