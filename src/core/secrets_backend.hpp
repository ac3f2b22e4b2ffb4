// Where the secret store keeps its values: the file secrets.json or a keyring the desktop offers
// (platform/linux/secrets_keyring.hpp for the Secret Service).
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

}  // namespace pimu::secrets
