// Where the secret store keeps its values: the file secrets.json or the desktop's Secret Service.
// Internal to the secret store; the Store serialises every call, so backends take no lock.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pimu::secrets {

class Backend {
public:
    virtual ~Backend() = default;
    // The stored text (possibly empty), nullopt when none is stored, or why the store could not be asked.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get(std::string_view name) = 0;
    // Stores the text under the name; the empty text removes the name.
    [[nodiscard]] virtual std::expected<void, std::string> put(std::string_view name, std::string_view value) = 0;
};

// The Secret Service on the session bus, or why none answers. Looks for a session bus only where
// one is announced (DBUS_SESSION_BUS_ADDRESS, or the "bus" socket in XDG_RUNTIME_DIR): it never
// starts a bus of its own.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, std::string> open_keyring();

}  // namespace pimu::secrets
