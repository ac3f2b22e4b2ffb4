#include "agent/ax.hpp"

#include "core/text.hpp"
#include "platform/accessibility.hpp"
#include "platform/front_window.hpp"

namespace pimu::agent::ax {

bool is_trusted(const App& app) {
    auto reader = app.state<platform::FrontWindowReader>();
    return reader && reader->trusted();
}

std::optional<FrontWindowTitle> front_window_title(const App& app) {
    auto reader = app.state<platform::FrontWindowReader>();
    if (!reader)
        return std::nullopt;
    auto front = reader->front_window();
    if (!front)
        return std::nullopt;
    return FrontWindowTitle{std::move(front->app_name), std::move(front->title)};
}

std::optional<std::string> selected_text(const App& app, std::size_t limit) {
    // Only the focused element's own selection: the desktop's PRIMARY selection is the last text
    // selected anywhere, which the user never meant to send along.
    auto access = app.state<platform::Accessibility>();
    std::optional<std::string> text = access ? access->selected_text() : std::nullopt;
    if (!text)
        return std::nullopt;
    std::string trimmed = text::trim_lossy(*text);
    if (trimmed.empty())
        return std::nullopt;
    return text::first_scalars(trimmed, limit);
}

}  // namespace pimu::agent::ax
