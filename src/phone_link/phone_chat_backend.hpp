// What answers a phone's chat: the models the user allowed for the phone, one turn per message on
// a conversation of the phone's own (not the island's), partial answers of the local servers as
// they stream, and every failure turned into one of the kinds the phone is told.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/local_chat.hpp"
#include "core/app_handle.hpp"
#include "core/settings.hpp"
#include "phone_link/chat.hpp"
#include "phone_link/model_refs.hpp"

namespace pimu::phone_link::chat_backend {

// The reference with its label "<provider name> · <model>".
[[nodiscard]] std::optional<Model> model_label(std::string_view reference);
// The kind of a turn's error text for this provider.
[[nodiscard]] ErrorKind classify_failure(std::string_view provider, std::string_view error);
[[nodiscard]] std::string_view kind_name(ErrorKind kind);

struct Sources {
    // A copy of the live settings (phoneChat, phoneChatModels, the local servers' addresses).
    std::function<settings::Settings()> settings;
    // A user secret by name (the providers' keys); only whether it exists is asked.
    std::function<std::optional<std::string>(std::string_view)> secret;
    local_chat::Timing local_timing;
};

// The backend of `app`'s phone chat, holding the application weakly (it lives in one of its states).
[[nodiscard]] std::shared_ptr<ChatBackend> phone_chat_backend(const WeakApp& app, Sources sources);

}  // namespace pimu::phone_link::chat_backend
