// Notion: POST /v1/search for the three pages edited last.
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "integrations/fetchers.hpp"

namespace pimu::integrations {

namespace {

constexpr std::string_view k_id = "integration_notion";

// The "plain_text" of a title array's first element when it is a non-empty text.
std::optional<std::string> first_plain_text(const Json* title) {
    // A null `title` means the member was absent, so callers pass the result of member() on
    // unchecked. Only the first element counts: a title split into "Road" and "map" gives "Road".
    if (!title || !title->is_array() || title->empty() || !title->front().is_object())
        return std::nullopt;
    auto text = text_member(title->front(), "plain_text");
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

// A database carries its title array at the top level. Anything else keeps it inside "properties",
// under a key that differs from page to page, so the loop looks for the property whose type is
// "title" and ignores its name. A missing, malformed or empty title ends as "Untitled", so the
// caller always has text to show.
std::string page_title(const Json& page) {
    if (text_member(page, "object") == "database")
        return first_plain_text(member(page, "title")).value_or("Untitled");
    const Json* properties = member(page, "properties");
    if (!properties || !properties->is_object())
        return "Untitled";
    for (const auto& [name, property] : properties->items()) {
        if (!property.is_object() || text_member(property, "type") != "title")
            continue;
        if (auto text = first_plain_text(member(property, "title")))
            return *text;
    }
    return "Untitled";
}

}  // namespace

// "id" and "last_edited_time" are required: without either there is no page, and fetch_notion
// leaves the entry out. The rest has a fallback: the title becomes "Untitled" and a missing url
// becomes `home`.
std::optional<Json> parse_notion_page(const Json& value, const std::string& home) {
    auto id = text_member(value, "id");
    if (!id)
        return std::nullopt;
    std::optional<std::string> emoji;
    // Only an icon of type "emoji" is read; with any other kind, or none, `emoji` stays empty and
    // the page is still kept.
    if (const Json* icon = member(value, "icon"); icon && text_member(*icon, "type") == "emoji")
        emoji = text_member(*icon, "emoji");
    auto edited = text_member(value, "last_edited_time");
    if (!edited)
        return std::nullopt;

    Json page = Json::object();
    page["id"] = *id;
    page["title"] = page_title(value);
    page["emoji"] = opt_text(emoji);
    page["lastEditedAt"] = *edited;
    page["url"] = text_member(value, "url").value_or(home);
    return page;
}

void fetch_notion(const App& app) {
    auto key = secret(app, NOTION_KEY);
    if (!key)
        return;
    const Endpoints where = endpoints(app);
    net::Request request;
    request.method = "POST";
    request.url = where.notion + "/v1/search";
    request.headers = {
        {"Authorization", "Bearer " + *key}, {"Notion-Version", "2022-06-28"}, {"Content-Type", "application/json"}};
    // Sorting by edit time, newest first, is what makes a page size of three mean the three latest
    // edits; the loop below keeps that order.
    request.body = R"({"sort":{"direction":"descending","timestamp":"last_edited_time"},"page_size":3})";
    request.without = {"Accept"};
    auto body = ask_service(app, k_id, request, i18n::translate("Integration lacks access"));
    if (!body)
        return;
    Json pages = Json::array();
    // An answer without a "results" array still sends an update, with an empty list. Entries that
    // do not parse are dropped and not replaced, so fewer than three pages may come out.
    if (const Json* results = member(*body, "results"); results && results->is_array())
        for (const auto& item : *results)
            if (auto page = parse_notion_page(item, where.notion_home))
                pages.push_back(std::move(*page));
    emit_update(app, {std::string(k_id), Json{{"pages", std::move(pages)}}, std::nullopt, std::nullopt});
}

}  // namespace pimu::integrations
