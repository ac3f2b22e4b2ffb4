// cal.com: GET /v2/bookings?status=upcoming with exactly the key and the API version as headers.
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "integrations/fetchers.hpp"

namespace pimu::integrations {

namespace {

constexpr std::string_view k_id = "integration_calcom";

// "responses" → "notes" → "value" when it is a text (even an empty one), else "description"; an
// empty result is null.
Json attendee_notes(const Json& booking) {
    // The optional tells "no text found" from "an empty text". An empty "value" still fills it, so
    // the description is not tried: {"value": ""} beside a description of "Bring slides" ends as
    // null, not as "Bring slides".
    std::optional<std::string> notes;
    const Json* responses = member(booking, "responses");
    const Json* note = responses ? member(*responses, "notes") : nullptr;
    if (note && note->is_object())
        notes = text_member(*note, "value");
    if (!notes)
        notes = text_member(booking, "description");
    if (notes && notes->empty())
        notes.reset();
    return opt_text(notes);
}

}  // namespace

// Only a value that is no object or has no text start is refused; the other fields fall back to a
// default or null, so an incomplete booking still shows.
std::optional<Json> parse_booking(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    // The presence of "start" decides, not its type: a "start" that is null drops the booking even
    // when "startTime" holds a text.
    const Json* start = value.contains("start") ? member(value, "start") : member(value, "startTime");
    if (!start || !start->is_string())
        return std::nullopt;

    std::string id;
    if (const Json* raw = member(value, "id"); raw && (raw->is_number() || raw->is_string()))
        id = json::dump(*raw);  // a text keeps its quotes, as a JSON writer prints it
    std::optional<std::string> name, email;
    // Only the first attendee is read. The emptiness test must come before front(), which is
    // undefined on an empty array.
    if (const Json* attendees = member(value, "attendees");
        attendees && attendees->is_array() && !attendees->empty() && attendees->front().is_object()) {
        name = text_member(attendees->front(), "name");
        email = text_member(attendees->front(), "email");
    }

    Json booking = Json::object();
    booking["id"] = id;
    booking["title"] = text_member(value, "title").value_or("Meeting");
    booking["start"] = start->get<std::string>();
    booking["status"] = text_member(value, "status").value_or("accepted");
    booking["attendeeName"] = opt_text(name);
    booking["attendeeEmail"] = opt_text(email);
    booking["attendeeNotes"] = attendee_notes(value);
    return booking;
}

void fetch_calcom(const App& app) {
    auto key = secret(app, CALCOM_KEY);
    if (!key)
        return;
    net::Request request;
    request.url = endpoints(app).calcom + "/v2/bookings?status=upcoming";
    request.headers = {{"Authorization", "Bearer " + *key}, {"cal-api-version", "2024-08-13"}};
    request.without = {"Accept"};
    auto body = ask_service(app, k_id, request, i18n::translate("Key lacks access"));
    if (!body)
        return;
    // An answer without a "data" array still sends an update, with an empty list. Items that
    // parse_booking refuses are left out one by one.
    Json bookings = Json::array();
    if (const Json* data = member(*body, "data"); data && data->is_array())
        for (const auto& item : *data)
            if (auto booking = parse_booking(item))
                bookings.push_back(std::move(*booking));
    emit_update(app, {std::string(k_id), Json{{"bookings", std::move(bookings)}}, std::nullopt, std::nullopt});
}

}  // namespace pimu::integrations
