// Vercel: GET /v6/deployments?limit=5; a new newest finished deployment is a notification.
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "integrations/fetchers.hpp"

namespace pimu::integrations {

namespace {

constexpr std::string_view k_id = "integration_vercel";

// The first text among the named members of "meta" (only when "meta" is an object).
std::optional<std::string> first_meta_text(const Json& deployment, std::initializer_list<std::string_view> names) {
    const Json* meta = member(deployment, "meta");
    if (!meta || !meta->is_object())
        return std::nullopt;
    // The order of names decides: the first one holding text wins, and the rest are not looked at.
    for (auto name : names)
        if (auto text = text_member(*meta, name))
            return text;
    return std::nullopt;
}

}  // namespace

// State, uid and name are required, and the state must match an accepted one exactly; otherwise
// the entry is dropped. Other fields have fallbacks, such as "" for url.
std::optional<Json> parse_deployment(const Json& value, const std::vector<std::string>& accepted) {
    auto state = text_member(value, "state");
    if (!state || std::find(accepted.begin(), accepted.end(), *state) == accepted.end())
        return std::nullopt;
    auto uid = text_member(value, "uid");
    auto name = text_member(value, "name");
    if (!uid || !name)
        return std::nullopt;
    const Json* created = member(value, "createdAt");

    Json deployment = Json::object();
    deployment["id"] = *uid;
    deployment["projectName"] = *name;
    deployment["url"] = text_member(value, "url").value_or("");
    deployment["state"] = *state;
    // The type is tested first because get<double>() throws on a value such as text; such a value
    // or a missing one gives 0.
    deployment["createdAt"] = created && created->is_number() ? created->get<double>() : 0.0;
    deployment["commitMessage"] =
        opt_text(first_meta_text(value, {"githubCommitMessage", "gitlabCommitMessage", "bitbucketCommitMessage"}));
    deployment["branch"] = opt_text(first_meta_text(value, {"githubCommitRef", "gitlabCommitRef", "bitbucketBranch"}));
    return deployment;
}

void fetch_vercel(const App& app) {
    auto token = secret(app, VERCEL_TOKEN);
    if (!token)
        return;
    net::Request request;
    request.url = endpoints(app).vercel + "/v6/deployments?limit=5";
    request.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    auto body = ask_service(app, k_id, request, i18n::translate("Token lacks access"));
    if (!body)
        return;
    // Filtering comes before the choice of the newest: with "BUILDING" listed ahead of "READY",
    // the "READY" one becomes the front entry.
    static const std::vector<std::string> finished = {"READY", "ERROR", "CANCELED"};
    Json deployments = Json::array();
    // A missing or non-array list leaves deployments empty, and the update is still sent, without
    // an event.
    if (const Json* list = member(*body, "deployments"); list && list->is_array())
        for (const auto& item : *list)
            if (auto deployment = parse_deployment(item, finished))
                deployments.push_back(std::move(*deployment));

    std::optional<IntegrationEvent> event;
    if (!deployments.empty()) {
        // Takes the service's order as newest first. The get<std::string>() calls below rely on
        // parse_deployment having stored id and projectName as text.
        const Json& newest = deployments.front();
        // Only a "READY" state sets the event's first field to true; "ERROR" and "CANCELED" give
        // false.
        if (newest_changed(app, "vercel", newest["id"].get<std::string>()))
            event =
                IntegrationEvent{newest["state"] == "READY", newest["projectName"].get<std::string>(), std::nullopt};
    }
    // The list is moved away here, so the event had to copy its project name beforehand.
    emit_update(app,
                {std::string(k_id), Json{{"deployments", std::move(deployments)}}, std::nullopt, std::move(event)});
}

}  // namespace pimu::integrations
