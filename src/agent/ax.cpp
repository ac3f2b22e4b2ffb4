#include "agent/ax.hpp"

#include "chat/chat_text.hpp"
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
    auto reader = app.state<platform::FrontWindowReader>();
    if (!reader)
        return std::nullopt;
    auto text = reader->selected_text();
    if (!text)
        return std::nullopt;
    return chat::text::first_scalars(*text, limit);
}

}  // namespace pimu::agent::ax
