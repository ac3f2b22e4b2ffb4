// The slot of the last screen picture: see_screen fills it with the Base64 JPEG it captured, and
// whoever ran the call (the MCP server, the chat runners) takes it out into the call's result. Filling
// replaces a picture nobody took; taking leaves the slot empty. The lock is held only to swap the
// text in or out.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pimu {
class App;
}

namespace pimu::agent {

class ScreenImage {
public:
    void fill(std::string base64_jpeg);
    [[nodiscard]] std::optional<std::string> take();

private:
    std::mutex m_mutex;
    std::optional<std::string> m_image;  // guarded by m_mutex
};

// The application's slot, made on first use.
[[nodiscard]] std::shared_ptr<ScreenImage> screen_image(const App& app);

// After a call to the tool `name`: the picture it left when it was see_screen and did not fail.
// The slot is emptied whatever the outcome, so that no picture lingers for a later call.
[[nodiscard]] std::optional<std::string> take_screen_picture(const App& app, std::string_view name, bool failed);

}  // namespace pimu::agent
