/*
 * Reads and changes the stored relay switch, address and access key. The switch and address live
 * in the shared settings, the key in the link's secret store. Both setters check their input
 * before they store it, then start the relay again and build the reply from what is now stored,
 * not from their arguments. The command functions at the end unpack a call and turn the result
 * into JSON or an error.
 */
#include "phone_link/relay_commands.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/shared.hpp"
#include "core/text.hpp"
#include "pages/settings_events.hpp"
#include "phone_link/feature_settings.hpp"
#include "phone_link/link.hpp"

namespace pimu::phone_link {

namespace {

constexpr std::string_view k_no_address = "Enter the relay address first";
constexpr std::string_view k_no_access = "Enter the relay's access key first";
constexpr std::string_view k_bad_access = "The access key is 43 characters of letters, digits, - and _";

commands::Result answer(std::expected<RelayStatus, std::string> status) {
    if (!status)
        return std::unexpected(std::move(status.error()));
    return commands::Output::json(relay_status_answer(*status));
}

bool has_access(const PhoneLink& link) {
    return read_access_key(link.secrets()).has_value();
}

}  // namespace

RelayStatus relay_status(PhoneLink& link, Shared& shared) {
    auto settings = shared.snapshot().settings;
    return {settings.phoneRelay, settings.phoneRelayUrl, has_access(link), link.relay_state()};
}

std::expected<RelayStatus, std::string> set_relay(PhoneLink& link, Shared& shared, bool enabled, std::string_view url,
                                                  App& app) {
    // Stays empty for a blank address, which is accepted while the switch is off and clears the
    // stored one.
    std::string stored;
    if (auto text = text::trim_ascii(url); !text.empty()) {
        auto address = check_relay_url(text);
        if (!address)
            return std::unexpected(address.error());
        stored = relay_url(*address);
    }
    // Both checks come before the settings change, so a refusal leaves the old switch and address
    // in place.
    if (enabled && stored.empty())
        return std::unexpected(std::string(k_no_address));
    if (enabled && !has_access(link))
        return std::unexpected(std::string(k_no_access));
    auto copy = change_settings(shared, [&](settings::Settings& s) {
        s.phoneRelay = enabled;
        s.phoneRelayUrl = stored;
    });
    // Comes after the settings change, so that the relay starts with the new values.
    link.start_relay();
    append_log(fmt::format("phone link: relay {}", enabled ? "on" : "off"));
    settings::emit_settings_changed(app, std::move(copy));
    return relay_status(link, shared);
}

std::expected<RelayStatus, std::string> set_relay_access(PhoneLink& link, Shared& shared, std::string_view access,
                                                         App& app) {
    std::string key(text::trim_ascii(access));
    if (!key.empty() && !is_valid_access_key(key))
        return std::unexpected(std::string(k_bad_access));
    auto stored = link.secrets().set(access_secret, key);
    // Wiped before the result is looked at, so the copy is gone whether or not storing worked.
    cleanse(key);
    if (!stored)
        return std::unexpected(stored.error());
    // Asks the store again instead of testing the argument, so the switch follows what can really
    // be read back.
    if (!has_access(link)) {
        // Cleared: a relay without a key could only be refused, so it is turned off.
        auto copy = change_settings(shared, [](settings::Settings& s) { s.phoneRelay = false; });
        settings::emit_settings_changed(app, std::move(copy));
    }
    // Skipped after a removal: there is no key to hand out, and connected phones are not told.
    if (auto current = read_access_key(link.secrets())) {
        auto told = link.hub()->send_relay_access(*current);
        cleanse(*current);
        append_log(fmt::format("phone link: relay access key changed, {} phone(s) told", told));
    }
    link.start_relay();
    return relay_status(link, shared);
}

commands::Result phone_relay_status(commands::Call& call) {
    return answer(relay_status(*call.state<PhoneLink>("link"), *call.state<Shared>("shared")));
}

commands::Result phone_relay_set(commands::Call& call) {
    App app = call.app();
    return answer(set_relay(*call.state<PhoneLink>("link"), *call.state<Shared>("shared"), call.boolean("enabled"),
                            call.text("url"), app));
}

commands::Result phone_relay_set_access(commands::Call& call) {
    App app = call.app();
    return answer(
        set_relay_access(*call.state<PhoneLink>("link"), *call.state<Shared>("shared"), call.text("access"), app));
}

}  // namespace pimu::phone_link
