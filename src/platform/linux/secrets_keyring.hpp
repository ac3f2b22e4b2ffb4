// The Secret Service backend of the secret store, offered by the Linux desktop (app::DesktopParts).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/secrets_backend.hpp"

namespace pimu::secrets {

// The Secret Service on the session bus, or why none answers. Looks for a session bus only where
// one is announced (DBUS_SESSION_BUS_ADDRESS, or the "bus" socket in XDG_RUNTIME_DIR): it never
// starts a bus of its own. A secrets::KeyringOpener.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, std::string> open_keyring();

}  // namespace pimu::secrets
