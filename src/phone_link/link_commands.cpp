/*
 * Builds the phone link from the application's state, settings and secret store, and runs the
 * commands that report on it and switch it on or off. manage_link makes the hub first, then the
 * chat backend and the options, and hands them to one PhoneLink registered under "link". The
 * commands look the link up by that key, so manage_link has to run before them. The settings
 * readers given to the link hold Shared weakly and take a snapshot when called, so a changed
 * setting shows at the next read.
 */
#include "phone_link/link_commands.hpp"

#include <fmt/format.h>

#include "chat/local_chat.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "pages/settings_events.hpp"
#include "phone_link/feature_settings.hpp"
#include "phone_link/link.hpp"
#include "phone_link/phone_chat_backend.hpp"
#include "phone_link/phone_decisions.hpp"
#include "phone_link/phone_link.hpp"
#include "phone_link/publishing.hpp"

namespace pimu::phone_link {

namespace {

// Each read takes a fresh copy of the settings; the view never holds the settings lock.
server::SettingsView settings_view(const std::shared_ptr<Shared>& shared) {
    std::weak_ptr<Shared> weak = shared;
    // Makes a reader for one boolean setting from its member pointer. Once Shared is gone the
    // reader gives false, so the feature counts as off.
    auto flag = [weak](bool settings::Settings::*field) {
        return [weak, field] {
            auto s = weak.lock();
            return s && s->snapshot().settings.*field;
        };
    };
    // A hand-edited settings file may hold any service text: phones are granted known ids only.
    return {flag(&settings::Settings::phoneDetails),
            flag(&settings::Settings::phoneAnswers),
            flag(&settings::Settings::phoneDiffs),
            flag(&settings::Settings::phoneUsage),
            flag(&settings::Settings::phoneRelay),
            [weak] {
                auto s = weak.lock();
                return s ? known_services(s->snapshot().settings.phoneServices) : std::vector<std::string>{};
            }};
}

SecretStore secret_store(App& app) {
    // Both lambdas capture `secrets` by value, so neither refers to a local of this function after
    // it returns.
    auto secrets = app.states().get_or_make<secrets::Secrets>();
    return {
        [secrets](std::string_view name) { return secrets->store().lookup_internal_secret(name); },
        [secrets](std::string_view name, std::string_view value) {
            return secrets->store().write_internal_secret(name, value);
        },
    };
}

}  // namespace

std::shared_ptr<PhoneLink> manage_link(App& app, const std::shared_ptr<Shared>& shared) {
    // What phones decide, answer and ask for reaches the desktop through the hub's callbacks; what
    // the island publishes arrives as the publishing commands' records.
    auto published = std::make_shared<hub::Hub>(app_callbacks(app.weak()));
    publishing::add_record_readers(app.states());
    // Phone chat answers on a conversation of its own, with the models allowed for the phone.
    std::weak_ptr<Shared> weak_shared = shared;
    // The settings reader falls back to default-constructed Settings once Shared is gone, so the
    // backend gets a usable value either way.
    auto backend =
        chat_backend::phone_chat_backend(app.weak(), {[weak_shared] {
                                                          auto s = weak_shared.lock();
                                                          return s ? s->snapshot().settings : settings::Settings{};
                                                      },
                                                      local_chat::secret_access(app).read,
                                                      {}});
    LinkOptions options;
    // Blocking chat work goes through spawn_blocking and so stays off the io executor. The lambda
    // holds a plain pointer to the runtime, which therefore has to outlive the PhoneChat.
    options.chat = std::make_shared<chat::PhoneChat>(
        backend, app.runtime().io().get_executor(),
        [runtime = &app.runtime()](std::function<void()> fn) { runtime->spawn_blocking(std::move(fn)); });
    auto discovery = std::make_shared<discovery::Discovery>(discovery::Options{[](const std::string& error) {
        append_log(fmt::format("phone link: not announced on the local network: {}", error));
    }});
    options.announcer = discovery::Discovery::announcer(std::move(discovery));
    // Flag and URL come from one snapshot, so they belong together even if the settings change
    // meanwhile. Without Shared the pair is false and an empty URL.
    options.relay_settings = [weak_shared] {
        auto s = weak_shared.lock();
        if (!s)
            return std::pair<bool, std::string>{};
        auto snap = s->snapshot();
        return std::pair<bool, std::string>{snap.settings.phoneRelay, snap.settings.phoneRelayUrl};
    };
    auto link = std::make_shared<PhoneLink>(app.runtime().io(), secret_store(app), published, settings_view(shared),
                                            std::move(options));
    app.states().manage(link);
    commands::register_state<PhoneLink>(app.states(), "link");
    return link;
}

commands::Result phone_link_status(commands::Call& call) {
    bool enabled = call.state<Shared>("shared")->snapshot().settings.phoneLink;
    return commands::Output::json(status_answer(call.state<PhoneLink>("link")->status(enabled)));
}

commands::Result phone_link_set_enabled(commands::Call& call) {
    bool enabled = call.boolean("enabled");
    auto link = call.state<PhoneLink>("link");
    // The link moves first and the setting follows: a failed start returns before change_settings,
    // so no change event goes out either.
    if (enabled) {
        if (auto started = link->start(); !started)
            return std::unexpected(started.error());  // the setting stays as it was
    } else {
        link->stop();
    }
    // The event carries the copy that this change returned, not a second read that might already
    // include a later change.
    auto copy = change_settings(*call.state<Shared>("shared"), [&](settings::Settings& s) { s.phoneLink = enabled; });
    App app = call.app();
    settings::emit_settings_changed(app, std::move(copy));
    return commands::Output::json(status_answer(link->status(enabled)));
}

}  // namespace pimu::phone_link
