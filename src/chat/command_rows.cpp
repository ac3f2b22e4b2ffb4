// The command rows of the chat, its turns, dropped files, local models, model lists and Claude Code, in their order
// within the table (see pages/command_rows.hpp). Built alone into the program that writes the pages' bridge list.
#include "chat/commands.hpp"

#include "pages/command_rows.hpp"

namespace pimu::chat {

std::vector<commands::Row> command_rows() {
    using namespace commands::rows;
    return {
        {"chats_list", T, any, S{}, A{}, area::chat},
        {"chat_open", T, any, S{"chat"}, A{text("id")}, area::chat, strict},
        {"chat_delete", T, any, S{}, A{text("id")}, area::chat, strict},
        {"chats_delete_all", T, any, S{}, A{}, area::chat, strict},
        {"chat_reset", T, any, S{"shared", "chat"}, A{}, area::chat},
        {"chat_stop", T, any, S{"shared"}, A{}, area::chat},
        {"chat_send", T, any, S{"shared", "chat"},
         A{text("query"), optional(record("context", "ChatContext")), optional(boolean("voice"))}, area::chat_turn,
         strict},
        {"ingest_file", T, any, S{}, A{text("path")}, area::files, strict},
        {"local_connect", T, any, S{}, A{text("provider"), text("url")}, area::local_chat, strict},
        {"local_set_key", T, any, S{}, A{text("url"), text("key")}, area::local_chat},
        {"chat_models", T, any, S{"shared"}, A{text("provider")}, area::models, strict},
        {"chat_prewarm_voice", M, any, S{"shared"}, A{}, area::claude_code},
    };
}

}  // namespace pimu::chat
