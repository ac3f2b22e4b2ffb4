#include "platform/linux/app_windows.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "platform/accessibility.hpp"
#include "platform/linux/app_activation.hpp"

namespace pimu::platform::linux_desktop {

namespace {

class AccessibleWindows final : public AppWindows {
public:
    explicit AccessibleWindows(std::shared_ptr<Accessibility> access) : m_access(std::move(access)) {}

    std::expected<std::vector<OpenWindow>, std::string> windows() override {
        if (!m_access->trusted())
            return std::unexpected("The desktop's accessibility bus does not answer.");
        std::vector<OpenWindow> out;
        for (auto& w : m_access->app_windows())
            out.push_back({w.app, std::move(w.title), {text::lower(w.app)}, {}, w.pid});
        return out;
    }
    // A GApplication is asked to activate itself with a startup id the compositor trusts; the
    // answer waits to see its window active, as the compositor may still leave it behind.
    Done raise(const OpenWindow& window) override {
        auto bus_name = application_bus_name(window.pid);
        if (!bus_name)
            return refused(window);
        if (auto asked = activate_application(*bus_name, x11_startup_id(window.app)); !asked)
            return std::unexpected(fmt::format("{} refused to come to the front: {}", window.app, asked.error()));
        if (!became_active(window.app))
            return std::unexpected(
                fmt::format("{} was asked to come to the front, but its window has not become active.", window.app));
        return {};
    }
    Done hide(const OpenWindow& window) override { return refused(window); }
    Done close(const OpenWindow& window) override { return refused(window); }

private:
    static Done refused(const OpenWindow& window) {
        return std::unexpected(fmt::format("This desktop gives Pimu no way to act on {}'s windows.", window.app));
    }
    // Whether the application's window is the active one within a few seconds: it presents its
    // window when its main loop gets to the request, and the accessibility bus hears of it after.
    bool became_active(const std::string& app) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            auto front = m_access->front_application();
            if (front && front->window && front->app->text("AXTitle") == app)
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::shared_ptr<Accessibility> m_access;
};

}  // namespace

std::shared_ptr<AppWindows> accessible_windows(std::shared_ptr<Accessibility> access) {
    return std::make_shared<AccessibleWindows>(std::move(access));
}

}  // namespace pimu::platform::linux_desktop
