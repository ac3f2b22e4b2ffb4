#include "phone_link/link_commands.hpp"

#include "app/runtime.hpp"
#include "app/shared.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "phone_link/link.hpp"

namespace pimu::phone_link {

namespace {

// Each read takes a fresh copy of the settings; the view never holds the settings lock.
server::SettingsView settings_view(const std::shared_ptr<Shared>& shared) {
    std::weak_ptr<Shared> weak = shared;
    auto flag = [weak](bool settings::Settings::*field) {
        return [weak, field] {
            auto s = weak.lock();
            return s && s->snapshot().settings.*field;
        };
    };
    return {flag(&settings::Settings::phoneDetails),
            flag(&settings::Settings::phoneAnswers),
            flag(&settings::Settings::phoneDiffs),
            flag(&settings::Settings::phoneUsage),
            flag(&settings::Settings::phoneRelay),
            [weak] {
                auto s = weak.lock();
                return s ? s->snapshot().settings.phoneServices : std::vector<std::string>{};
            }};
}

SecretStore secret_store(App& app) {
    auto secrets = app.states().get_or_make<secrets::Secrets>();
    return {
        [secrets](std::string_view name) { return secrets->store().read_internal_secret(name); },
        [secrets](std::string_view name, std::string_view value) {
            return secrets->store().write_internal_secret(name, value);
        },
    };
}

}  // namespace

std::shared_ptr<PhoneLink> manage_link(App& app, const std::shared_ptr<Shared>& shared) {
    LinkOptions options;
    std::weak_ptr<Shared> weak = shared;
    options.relay_settings = [weak] {
        auto s = weak.lock();
        if (!s)
            return std::pair<bool, std::string>{};
        auto snap = s->snapshot();
        return std::pair<bool, std::string>{snap.settings.phoneRelay, snap.settings.phoneRelayUrl};
    };
    auto link = std::make_shared<PhoneLink>(app.runtime().io(), secret_store(app), std::make_shared<hub::Hub>(),
                                            settings_view(shared), std::move(options));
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
    if (enabled) {
        if (auto started = link->start(); !started)
            return std::unexpected(started.error());  // the setting stays as it was
    } else {
        link->stop();
    }
    settings::Settings copy;
    {
        auto live = call.state<Shared>("shared")->lock_settings();
        live->phoneLink = enabled;
        auto snap = live.snapshot();
        if (auto saved = settings::save_settings_file(snap.settings, snap.generation); !saved)
            append_log("could not save settings: " + saved.error());
        copy = std::move(snap.settings);
    }
    App app = call.app();
    settings::emit_settings_changed(app, std::move(copy));
    return commands::Output::json(status_answer(link->status(enabled)));
}

}  // namespace pimu::phone_link
