// The Secret Service backend of the secret store (libsecret): one item per secret name in the
// default collection, found by the schema "app.pimu.Secret" and the attribute "name".
#include <string>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/linux/secrets_keyring.hpp"
#include "platform/linux/session_bus.hpp"

namespace pimu::secrets {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.pimu.Secret",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &s;
}

// Takes the message out of a GError and frees it.
std::string take_message(GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return message;
}

class KeyringBackend final : public Backend {
public:
    explicit KeyringBackend(SecretService* service) : m_service(service) {}
    ~KeyringBackend() override { g_object_unref(m_service); }
    KeyringBackend(const KeyringBackend&) = delete;
    KeyringBackend& operator=(const KeyringBackend&) = delete;

    std::expected<std::optional<std::string>, std::string> get(std::string_view name) override {
        std::string key(name);
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
        if (error)
            return std::unexpected(fmt::format("the keyring did not answer for {}: {}", key, take_message(error)));
        if (!value)
            return std::optional<std::string>();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> text(std::in_place, bytes, length);
        secret_value_unref(value);
        return text;
    }

    std::expected<void, std::string> put(std::string_view name, std::string_view value) override {
        std::string key(name);
        GError* error = nullptr;
        if (value.empty()) {
            secret_password_clear_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
            if (error)
                return std::unexpected(
                    fmt::format("could not remove {} from the keyring: {}", key, take_message(error)));
            return {};
        }
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        std::string label = "Pimu: " + key;
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error,
                                          "name", key.c_str(), nullptr);
        secret_value_unref(secret);
        if (error)
            return std::unexpected(fmt::format("could not store {} in the keyring: {}", key, take_message(error)));
        return {};
    }

private:
    SecretService* m_service;  // held so the connection and the open session last as long as the store
};

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> open_keyring() {
    // Without an announced address GLib would try to start a bus of its own (X11 autolaunch); a
    // store that cannot be found where the session announces it does not answer.
    if (auto missing = platform::linux_desktop::missing_session_bus())
        return std::unexpected(*missing);
    GError* error = nullptr;
    // Opening a session is a round trip to the service: it answers, or this fails.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service)
        return std::unexpected(take_message(error));
    // Keys are stored in the default collection. Without one, the first store would ask for the
    // password of a new keyring, and nobody may be there to give it: the file is used instead.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (!collection) {
        g_object_unref(service);
        return std::unexpected(error ? take_message(error)
                                     : std::string("it has no default keyring, and making one asks for a password"));
    }
    g_object_unref(collection);
    return std::make_unique<KeyringBackend>(service);
}

}  // namespace pimu::secrets
