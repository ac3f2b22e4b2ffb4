// The command bodies of this subsystem, one line each (the recipe is in app/command_bodies.cpp).
#include "chat/commands.hpp"

#include "chat/chat.hpp"
#include "chat/claude_code.hpp"
#include "chat/files.hpp"
#include "chat/local_chat.hpp"
#include "chat/models.hpp"

namespace pimu::chat {

std::vector<std::pair<std::string_view, commands::Body>> command_bodies() {
    // clang-format off
    return {
        {"chats_list", &chat::chats_list},
        {"chat_open", &chat::chat_open},
        {"chat_delete", &chat::chat_delete},
        {"chats_delete_all", &chat::chats_delete_all},
        {"chat_reset", &chat::chat_reset},
        {"chat_stop", &chat::chat_stop},
        {"chat_send", &chat::chat_send},
        {"chat_models", &models::chat_models},
        {"ingest_file", &files::ingest_file},
        {"local_connect", &local_chat::local_connect},
        {"local_set_key", &local_chat::local_set_key},
        {"chat_prewarm_voice", &claude_code::chat_prewarm_voice},
    };
    // clang-format on
}

}  // namespace pimu::chat
