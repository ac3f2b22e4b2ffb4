/*
 * Serves the commands that read and change what phones may see and do. A change runs through
 * change_settings first, which alters the live settings and saves them, and the resulting copy is
 * then announced to the app and used for the answer. Switches and the service choice close the
 * connected phones after the change, so a phone that returns at once meets the new value; the chat
 * model list leaves connections alone.
 */
#include "phone_link/feature_settings.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/shared.hpp"
#include "pages/settings_events.hpp"
#include "phone_link/link.hpp"
#include "phone_link/model_refs.hpp"
#include "phone_link/phone_link.hpp"

namespace pimu::phone_link {

namespace {

struct Switch {
    bool settings::Settings::*key;
    const char* message;  // the closing error the phones get
    const char* log;      // followed by " on" or " off"
};

// The enum value is the row index, so rows must stay in the order of Feature: Usage is 3 and picks
// phoneUsage. A feature without a row makes at() throw. The table is static, so the returned
// reference stays valid.
const Switch& switch_of(Feature feature) {
    static const std::array<Switch, 5> rows{{
        {&settings::Settings::phoneDetails, "details setting changed", "phone link: details"},
        {&settings::Settings::phoneAnswers, "answers setting changed", "phone link: answering questions"},
        {&settings::Settings::phoneDiffs, "diffs setting changed", "phone link: file changes on the phone"},
        {&settings::Settings::phoneUsage, "usage setting changed", "phone link: plan usage on the phone"},
        {&settings::Settings::phoneChat, "chat setting changed", "phone link: chat"},
    }};
    return rows.at(static_cast<std::size_t>(feature));
}

commands::Result answer(json::Json body) {
    return commands::Output::json(std::move(body));
}

}  // namespace

// The callback runs under the settings lock and should only assign fields. The snapshot is taken
// after it, so file and returned copy both hold the change.
settings::Settings change_settings(Shared& shared, const std::function<void(settings::Settings&)>& change) {
    auto live = shared.lock_settings();
    change(*live);
    auto snap = live.snapshot();
    if (auto saved = settings::save_settings_file(snap.settings, snap.generation); !saved)
        append_log("could not save settings: " + saved.error());
    // A member of a local is not moved implicitly; without std::move the settings would be copied.
    return std::move(snap.settings);
}

json::Json enabled_answer(bool enabled) {
    json::Json o = json::Json::object();
    o["enabled"] = enabled;
    return o;
}

json::Json chat_status_answer(bool enabled, const std::vector<std::string>& models) {
    json::Json o = json::Json::object();
    o["enabled"] = enabled;
    o["models"] = models;
    return o;
}

commands::Body feature_status(Feature feature) {
    return [feature](commands::Call& call) -> commands::Result {
        auto s = call.state<Shared>("shared")->snapshot().settings;
        // Chat alone has a second setting, so its answer carries the model list too, filtered on
        // reading as well as on saving.
        if (feature == Feature::Chat)
            return answer(chat_status_answer(s.phoneChat, chat_backend::valid_models(s.phoneChatModels)));
        return answer(enabled_answer(s.*switch_of(feature).key));
    };
}

commands::Body feature_set(Feature feature) {
    return [feature](commands::Call& call) -> commands::Result {
        const Switch& row = switch_of(feature);
        bool enabled = call.boolean("enabled");
        auto link = call.state<PhoneLink>("link");
        auto copy =
            change_settings(*call.state<Shared>("shared"), [&](settings::Settings& s) { s.*row.key = enabled; });
        // Switching chat off also stops chats under way; closing the phones comes afterwards.
        // There may be no chat object, hence the null check.
        if (feature == Feature::Chat && !enabled && link->chat())
            link->chat()->cancel_all();
        // Also when nothing changed: every phone comes back and is granted under the setting.
        link->hub()->disconnect_all("closed", row.message);
        append_log(fmt::format("{} {}", row.log, enabled ? "on" : "off"));
        // Read before copy is moved into the event below; nothing may use copy after that.
        auto models = chat_backend::valid_models(copy.phoneChatModels);
        App app = call.app();
        settings::emit_settings_changed(app, std::move(copy));
        if (feature == Feature::Chat)
            return answer(chat_status_answer(enabled, models));
        return answer(enabled_answer(enabled));
    };
}

commands::Result phone_chat_set_models(commands::Call& call) {
    // The filtered list is both stored and answered, so the caller sees what was kept rather than
    // what it sent.
    auto kept = chat_backend::valid_models(call.text_list("models"));
    auto copy =
        change_settings(*call.state<Shared>("shared"), [&](settings::Settings& s) { s.phoneChatModels = kept; });
    bool enabled = copy.phoneChat;
    App app = call.app();
    settings::emit_settings_changed(app, std::move(copy));
    return answer(chat_status_answer(enabled, kept));
}

commands::Result phone_services_set(commands::Call& call) {
    auto kept = known_services(call.text_list("services"));
    auto copy = change_settings(*call.state<Shared>("shared"), [&](settings::Settings& s) { s.phoneServices = kept; });
    call.state<PhoneLink>("link")->hub()->disconnect_all("closed", "services setting changed");
    append_log(fmt::format("phone link: {} service(s) on the phone", kept.size()));
    App app = call.app();
    settings::emit_settings_changed(app, std::move(copy));
    return commands::Output::json(services_answer(kept));
}

}  // namespace pimu::phone_link
