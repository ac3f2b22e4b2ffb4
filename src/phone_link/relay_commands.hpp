// The relay commands of the settings window: phone_relay_status (any window) shows the relay
// settings and the live relay state; phone_relay_set and phone_relay_set_access (the table lets
// only the settings window in) change the address or the access key and restart the relay task,
// so a change takes effect at once. All three answer the relay status record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "pages/commands.hpp"
#include "phone_link/relay_settings.hpp"

namespace pimu {
class Shared;
}

namespace pimu::phone_link {

class PhoneLink;

// The relay settings, whether a usable access key is stored, and the relay task's state.
[[nodiscard]] RelayStatus relay_status(PhoneLink& link, Shared& shared);

// Checks and stores the address in its normal form and the switch, restarts the relay and
// answers its status; an error text when the address fails its check or turning on lacks an
// address or an access key (nothing changes then).
std::expected<RelayStatus, std::string> set_relay(PhoneLink& link, Shared& shared, bool enabled, std::string_view url,
                                                  App& app);
// Stores the access key (empty: removes it and turns the relay off), hands a new key to the
// phones that hold the relay capability, restarts the relay and answers its status.
std::expected<RelayStatus, std::string> set_relay_access(PhoneLink& link, Shared& shared, std::string_view access,
                                                         App& app);

commands::Result phone_relay_status(commands::Call& call);
commands::Result phone_relay_set(commands::Call& call);
commands::Result phone_relay_set_access(commands::Call& call);

}  // namespace pimu::phone_link
