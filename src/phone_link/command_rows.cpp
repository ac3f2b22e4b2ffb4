// The command rows of the phone link, its features and the relay, in their order within the table (see
// pages/command_rows.hpp). Built alone into the program that writes the pages' bridge list.
#include "phone_link/commands.hpp"

#include "pages/command_rows.hpp"

namespace pimu::phone_link {

// Each name here must also stand in command_bodies, spelled the same, because the two lists are
// ordered differently and cannot be paired by position: the eleventh row here is
// phone_answers_status, while the eleventh body there is phone_details_status. The compiler sees
// the names as plain strings and does not notice a misspelled one. The argument names are strings
// too, so renaming one changes what a caller has to send. The using line keeps the short table
// words inside this function.
std::vector<commands::Row> command_rows() {
    using namespace commands::rows;
    // The rows follow a pattern that a new one should keep. Rows that change a setting or show
    // pairing are settings_only and strict, the publishing rows and phone_link_send_diff are
    // island_only, and status rows are open to any and take no arguments. The question and the
    // approval are optional, so a publish can go without them. phone_relay_status is a task,
    // unlike the other status rows, for the keyring reason given below.
    return {
        {"phone_link_status", M, any, S{"link", "shared"}, A{}, area::phone},
        // Starting the link, pairing and the relay's keys reach the keyring, which may wait on a
        // prompt: tasks, never the main thread.
        {"phone_link_set_enabled", T, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone, strict},
        {"phone_link_pairing", T, settings_only, S{"link"}, A{}, area::phone, strict},
        {"phone_link_new_pairing", T, settings_only, S{"link"}, A{}, area::phone, strict},
        {"phone_link_publish", M, island_only, S{"link"},
         A{record_list("sessions", "SessionIn"), optional(record("approval", "ApprovalIn"))}, area::phone},
        {"phone_link_publish_question", M, island_only, S{"link"}, A{optional(record("question", "QuestionIn"))},
         area::phone},
        {"phone_link_publish_prefs", M, island_only, S{"link"}, A{text("outfit")}, area::phone},
        {"phone_link_publish_usage", M, island_only, S{"link"}, A{record("usage", "UsageIn")}, area::phone},
        {"phone_link_publish_services", M, island_only, S{"link"}, A{record_list("services", "ServiceIn")},
         area::phone},
        {"phone_link_send_diff", M, island_only, S{"link"}, A{integer("conn"), record("diff", "DiffIn")}, area::phone},
        {"phone_answers_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_answers_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone,
         strict},
        {"phone_diffs_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_diffs_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone, strict},
        {"phone_usage_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_usage_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone, strict},
        {"phone_details_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_details_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone,
         strict},
        {"phone_chat_status", M, any, S{"shared"}, A{}, area::phone},
        {"phone_chat_set_enabled", M, settings_only, S{"link", "shared"}, A{boolean("enabled")}, area::phone, strict},
        {"phone_chat_set_models", M, settings_only, S{"shared"}, A{text_list("models")}, area::phone, strict},
        {"phone_services_set", M, settings_only, S{"link", "shared"}, A{text_list("services")}, area::phone, strict},
        {"phone_relay_status", T, any, S{"link", "shared"}, A{}, area::phone},
        {"phone_relay_set", T, settings_only, S{"link", "shared"}, A{boolean("enabled"), text("url")}, area::phone,
         strict},
        {"phone_relay_set_access", T, settings_only, S{"link", "shared"}, A{text("access")}, area::phone, strict},
    };
}

}  // namespace pimu::phone_link
