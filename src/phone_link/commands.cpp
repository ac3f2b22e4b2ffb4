// The command bodies of this subsystem, one line each (the recipe is in app/command_bodies.cpp).
#include "phone_link/commands.hpp"

#include "phone_link/feature_settings.hpp"
#include "phone_link/link_commands.hpp"
#include "phone_link/pairing.hpp"
#include "phone_link/publishing.hpp"
#include "phone_link/relay_commands.hpp"

namespace pimu::phone_link {

// Pairs each command name of command_rows with the function that carries it out. Most entries are
// plain function addresses, but feature_status and feature_set are called while the list is built,
// and what they return becomes the body. For those ten entries the Feature argument alone ties the
// name to its feature: with the wrong one, phone_usage_set_enabled would still compile and act on
// another feature. A new feature switch therefore needs two entries here and two rows in
// command_rows. The names are views of string literals, which live as long as the program, so the
// returned list may be kept.
std::vector<std::pair<std::string_view, commands::Body>> command_bodies() {
    // clang-format off
    return {
        {"phone_link_status", &phone_link::phone_link_status},
        {"phone_link_set_enabled", &phone_link::phone_link_set_enabled},
        {"phone_link_pairing", &phone_link::phone_link_pairing},
        {"phone_link_new_pairing", &phone_link::phone_link_new_pairing},
        {"phone_link_publish", &phone_link::publishing::phone_link_publish},
        {"phone_link_publish_question", &phone_link::publishing::phone_link_publish_question},
        {"phone_link_publish_prefs", &phone_link::publishing::phone_link_publish_prefs},
        {"phone_link_publish_usage", &phone_link::publishing::phone_link_publish_usage},
        {"phone_link_publish_services", &phone_link::publishing::phone_link_publish_services},
        {"phone_link_send_diff", &phone_link::publishing::phone_link_send_diff},
        {"phone_details_status", phone_link::feature_status(phone_link::Feature::Details)},
        {"phone_answers_status", phone_link::feature_status(phone_link::Feature::Answers)},
        {"phone_diffs_status", phone_link::feature_status(phone_link::Feature::Diffs)},
        {"phone_usage_status", phone_link::feature_status(phone_link::Feature::Usage)},
        {"phone_chat_status", phone_link::feature_status(phone_link::Feature::Chat)},
        {"phone_details_set_enabled", phone_link::feature_set(phone_link::Feature::Details)},
        {"phone_answers_set_enabled", phone_link::feature_set(phone_link::Feature::Answers)},
        {"phone_diffs_set_enabled", phone_link::feature_set(phone_link::Feature::Diffs)},
        {"phone_usage_set_enabled", phone_link::feature_set(phone_link::Feature::Usage)},
        {"phone_chat_set_enabled", phone_link::feature_set(phone_link::Feature::Chat)},
        {"phone_chat_set_models", &phone_link::phone_chat_set_models},
        {"phone_services_set", &phone_link::phone_services_set},
        {"phone_relay_status", &phone_link::phone_relay_status},
        {"phone_relay_set", &phone_link::phone_relay_set},
        {"phone_relay_set_access", &phone_link::phone_relay_set_access},
    };
    // clang-format on
}

}  // namespace pimu::phone_link
