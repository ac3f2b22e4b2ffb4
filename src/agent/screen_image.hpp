// The slot of the last screen picture: see_screen fills it with the Base64 JPEG it captured, and
// the MCP server takes it out to hand the picture to its client beside the tool's text. Filling
// replaces a picture nobody took; taking leaves the slot empty. The lock is held only to swap the
// text in or out.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace pimu::agent
