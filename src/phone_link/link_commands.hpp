// The phone link's start-up wiring and its two lifecycle commands: phone_link_status (any window)
// and phone_link_set_enabled (the settings window; the table checks the guard).
#pragma once

#include <memory>

#include "core/app_handle.hpp"
#include "pages/commands.hpp"

namespace pimu {
class Shared;
}

namespace pimu::phone_link {

class PhoneLink;

// The managed PhoneLink of this application, reading its settings from `shared` and its secrets
// from the application's secret store; registered under the state key "link".
std::shared_ptr<PhoneLink> manage_link(App& app, const std::shared_ptr<Shared>& shared);

commands::Result phone_link_status(commands::Call& call);
commands::Result phone_link_set_enabled(commands::Call& call);

}  // namespace pimu::phone_link
