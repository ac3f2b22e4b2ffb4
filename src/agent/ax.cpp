#include "agent/ax.hpp"

#include "chat/chat_text.hpp"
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
    // The focused text's own selection first; the desktop's primary selection may be older than
    // the focus.
    std::optional<std::string> text;
    if (auto access = app.state<platform::Accessibility>())
        text = access->selected_text();
    if (text && chat::text::trim(*text).empty())
        text.reset();
    if (!text) {
        if (auto reader = app.state<platform::FrontWindowReader>())
            text = reader->selected_text();
    }
    if (!text)
        return std::nullopt;
    std::string trimmed = chat::text::trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return chat::text::first_scalars(trimmed, limit);
}

}  // namespace pimu::agent::ax
