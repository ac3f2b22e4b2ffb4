// What a paired phone may see and do: the five feature switches with their status commands, the
// models phone chat may use, and the services a phone is shown. Each choice is a settings key; a
// phone's capabilities are fixed when it says hello, so every switch (and the service choice)
// closes all phones and they are granted afresh when they connect again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "pages/commands.hpp"

namespace pimu {
class Shared;
}

namespace pimu::phone_link {

enum class Feature { Details, Answers, Diffs, Usage, Chat };

// Changes the live settings under their lock and writes the file (a failure is logged as "could
// not save settings: ..." and the change stands); answers a copy taken under the same lock.
settings::Settings change_settings(Shared& shared, const std::function<void(settings::Settings&)>& change);

// {"enabled"}
[[nodiscard]] json::Json enabled_answer(bool enabled);
// {"enabled","models"}
[[nodiscard]] json::Json chat_status_answer(bool enabled, const std::vector<std::string>& models);

// The status command of a switch (phone_details_status ... phone_chat_status): any window, no
// phone is touched.
[[nodiscard]] commands::Body feature_status(Feature feature);
// The switch itself (phone_details_set_enabled ...); the table lets only the settings window in.
[[nodiscard]] commands::Body feature_set(Feature feature);

commands::Result phone_chat_set_models(commands::Call& call);
commands::Result phone_services_set(commands::Call& call);

}  // namespace pimu::phone_link
