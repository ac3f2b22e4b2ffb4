#include "platform/linux/app_windows.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/accessibility.hpp"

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
            out.push_back({w.app, std::move(w.title), {text::lower(w.app)}, {}});
        return out;
    }
    Done raise(const OpenWindow& window) override { return refused(window); }
    Done hide(const OpenWindow& window) override { return refused(window); }
    Done close(const OpenWindow& window) override { return refused(window); }

private:
    static Done refused(const OpenWindow& window) {
        return std::unexpected(fmt::format("This desktop gives Pimu no way to act on {}'s windows.", window.app));
    }
    std::shared_ptr<Accessibility> m_access;
};

}  // namespace

std::shared_ptr<AppWindows> accessible_windows(std::shared_ptr<Accessibility> access) {
    return std::make_shared<AccessibleWindows>(std::move(access));
}

}  // namespace pimu::platform::linux_desktop
