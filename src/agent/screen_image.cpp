/*
 * Passes a captured picture from the tool to whoever ran it through one mutex-guarded slot per
 * App, so calls on the same App share it and the latest fill wins.
 */
#include "agent/screen_image.hpp"

#include <utility>

#include "core/app_handle.hpp"

namespace pimu::agent {

void ScreenImage::fill(std::string base64_jpeg) {
    std::lock_guard lock(m_mutex);
    m_image = std::move(base64_jpeg);
}

std::optional<std::string> ScreenImage::take() {
    std::lock_guard lock(m_mutex);
    // Moving out alone would leave the optional engaged with a moved-from string; the exchange
    // resets it.
    return std::exchange(m_image, std::nullopt);
}

std::shared_ptr<ScreenImage> screen_image(const App& app) {
    return app.states().get_or_make<ScreenImage>();
}

std::optional<std::string> take_screen_picture(const App& app, std::string_view name, bool failed) {
    if (name != "see_screen")
        return std::nullopt;
    // Taken before the failure test, so a failed call also clears the slot.
    auto image = screen_image(app)->take();
    if (failed)
        return std::nullopt;
    return image;
}

}  // namespace pimu::agent
