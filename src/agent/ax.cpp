#include "agent/ax.hpp"

#include "chat/chat_text.hpp"
#include "platform/front_window.hpp"

namespace pimu::agent::ax {

bool is_trusted() {
    return platform::front_window_reader()->trusted();
}

std::optional<FrontWindowTitle> front_window_title() {
    auto front = platform::front_window_reader()->front_window();
    if (!front)
        return std::nullopt;
    return FrontWindowTitle{std::move(front->app_name), std::move(front->title)};
}

std::optional<std::string> selected_text(std::size_t limit) {
    auto text = platform::front_window_reader()->selected_text();
    if (!text)
        return std::nullopt;
    return chat::text::first_scalars(*text, limit);
}

}  // namespace pimu::agent::ax
