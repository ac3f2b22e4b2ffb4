// n8n: the newest execution of the user's own server, asked for with limit=1 and without its data;
// only a new finished one is fetched in full and becomes an update with its notification.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/log.hpp"
#include "integrations/fetchers.hpp"

namespace pimu::integrations {

namespace {

constexpr std::string_view k_id = "integration_n8n";
constexpr std::size_t k_preview_members = 4;
// Counted in UTF-8 characters, not bytes; it cuts text values, while member names are shown whole.
constexpr std::size_t k_preview_text_chars = 50;

// Any other text counts as unfinished, including the empty one that stands in for a missing
// status.
bool is_finished(std::string_view status) {
    return status == "success" || status == "error" || status == "crashed" || status == "canceled" ||
           status == "failed";
}

// Outside text on one log line: every control character (C0, DEL, C1) becomes a blank, so a
// workflow name cannot start a line of its own in the log.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes of 0x80 and above are left to the next branch, since in UTF-8 they are parts of
        // longer characters.
        if (byte < 0x20 || byte == 0x7F) {
            out += ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += ' ';
            // The C1 characters take two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F. Skipping the
            // second one makes the pair a single blank and leaves no stray continuation byte.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The first `count` characters of UTF-8 text, never cutting a character.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size() && n < count; ++n) {
        ++at;
        // Continuation bytes have the form 10xxxxxx, so they are taken along with their lead byte.
        // For "né" (6E C3 A9) and a count of 2, `at` goes from 0 to 1 and then to 3.
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return std::string(text.substr(0, at));
}

// The status and the body are kept apart so that a caller can tell a refusal from a 2xx answer
// that is not JSON.
struct Fetched {
    long status = 0;
    std::optional<Json> body;  // none when the body is not JSON
};

// One GET with the key; none on a transport failure.
std::optional<Fetched> get_json(const std::string& url, const std::string& key) {
    net::Request request;
    request.url = url;
    request.headers = {{"X-N8N-API-KEY", key}, {"Accept", "application/json"}};
    auto answer = Client{}.send(request);
    if (!answer)
        return std::nullopt;
    Fetched out{answer->status, std::nullopt};
    // Client reads no body for a refused status, so `body` says nothing about a refusal; the
    // status has to be tested first.
    if (auto parsed = json::parse(answer->body))
        out.body = std::move(*parsed);
    return out;
}

// The list of executions: the body when it is an array, else its "data" array.
std::optional<Json> list_executions(const std::string& base, const std::string& key) {
    // The second address is tried whenever the first gives no usable list, be it a transport
    // failure, a refusal or an unexpected shape. Each try has its own 10-second limit.
    for (auto path : {"/api/v1/executions?limit=1&includeData=false", "/rest/executions?limit=1&includeData=false"}) {
        auto fetched = get_json(base + path, key);
        if (!fetched)
            continue;
        // A refusal is logged whatever its body; a body that is not JSON is passed over silently.
        if (!is_success(fetched->status)) {
            append_log(fmt::format("n8n list HTTP {}", fetched->status));
            continue;
        }
        if (!fetched->body)
            continue;
        if (fetched->body->is_array())
            return std::move(*fetched->body);
        // `data` points into `fetched`, which ends with this pass of the loop, so the array is
        // returned as a copy.
        if (const Json* data = member(*fetched->body, "data"); data && data->is_array())
            return *data;
    }
    return std::nullopt;
}

// runData → node → [0] → data → main → [0]: the node's first output, when every step holds.
const Json* first_output(const Json& result, const std::string& node) {
    const Json* run_data = member(result, "runData");
    const Json* runs = run_data ? member(*run_data, node) : nullptr;
    // Only the node's first run is looked at, and it has to be an object; an empty list of runs
    // gives none.
    if (!runs || !runs->is_array() || runs->empty() || !runs->front().is_object())
        return nullptr;
    const Json* data = member(runs->front(), "data");
    const Json* main = data && data->is_object() ? member(*data, "main") : nullptr;
    if (!main || !main->is_array() || main->empty() || !main->front().is_array())
        return nullptr;
    // Points into `result`, so the caller must keep that value alive while it reads the items.
    return &main->front();
}

// Describes the last node that ran: its name, the number of items in its first output and, where
// there is one, a preview of the first item.
std::optional<std::string> success_detail(const Json& result) {
    auto node = text_member(result, "lastNodeExecuted");
    if (!node)
        return std::nullopt;
    const Json* output = first_output(result, *node);
    if (!output)
        return std::nullopt;
    const std::size_t n = output->size();
    // Three items from a node "Sort" read "→ Sort · 3 items", one item reads "→ Sort · 1 item",
    // and an empty output still gives "→ Sort · 0 items".
    std::string detail = fmt::format("→ {} · {} item{}", *node, n, n == 1 ? "" : "s");
    if (!output->empty() && output->front().is_object()) {
        // The fields of an item lie under its "json" member. When that is missing or not an
        // object, the count line stands alone.
        const Json* item = member(output->front(), "json");
        if (item && item->is_object())
            if (auto preview = n8n_item_preview(item); preview && !preview->empty())
                detail += "\n" + *preview;
    }
    return detail;
}

// The error of the whole execution comes first; the runs of the single nodes are searched only
// when `result` has no "error" member.
std::optional<std::string> failure_detail(const Json& result) {
    if (const Json* error = member(result, "error")) {
        std::string message = text_member(*error, "message").value_or("");
        // The node's name goes on a line above the message; without a usable name the message
        // stands alone.
        if (const Json* node = member(*error, "node"); node && node->is_object())
            if (auto name = text_member(*node, "name"); name && !name->empty())
                return *name + "\n" + message;
        return message;
    }
    const Json* run_data = member(result, "runData");
    if (!run_data || !run_data->is_object())
        return std::nullopt;
    // Takes the first node whose first run holds an error object with a text message. Nodes that
    // do not fit are passed over, so one odd entry does not end the search.
    for (const auto& [name, runs] : run_data->items()) {
        if (!runs.is_array() || runs.empty() || !runs.front().is_object())
            continue;
        const Json* error = member(runs.front(), "error");
        if (!error || !error->is_object())
            continue;
        if (auto message = text_member(*error, "message"))
            return name + "\n" + *message;
    }
    return std::nullopt;
}

// Starts with a general workflow name and no detail, and is filled as far as the answer allows, so
// an update can be built even when no address answers.
struct Details {
    std::string workflow;
    std::optional<std::string> detail;
};

// The first of the four detail addresses that answers JSON with a 2xx status.
Details read_details(const std::string& base, const std::string& id, const std::string& key, bool success) {
    Details out{i18n::translate("Workflow"), std::nullopt};
    const std::string urls[] = {
        base + "/api/v1/executions/" + id + "?includeData=true",
        base + "/api/v1/executions/" + id,
        base + "/rest/executions/" + id + "?includeData=true",
        base + "/rest/executions/" + id,
    };
    // Tried in order until one gives JSON with a 2xx status. Each request may take up to 10
    // seconds, so four that time out hold the blocking thread for about 40.
    for (const auto& url : urls) {
        auto fetched = get_json(url, key);
        if (!fetched || !is_success(fetched->status) || !fetched->body)
            continue;
        const Json& body = *fetched->body;
        // JSON of another kind ends the search as well: the defaults are returned and the
        // remaining addresses are not asked.
        if (!body.is_object())
            return out;
        // The name inside "workflowData" wins over one at the top level; with neither, the
        // translated default stays.
        const Json* workflow_data = member(body, "workflowData");
        if (auto name = workflow_data ? text_member(*workflow_data, "name") : std::nullopt)
            out.workflow = *name;
        else if (auto own = text_member(body, "name"))
            out.workflow = *own;
        const Json* data = member(body, "data");
        const Json* result = data ? member(*data, "resultData") : nullptr;
        if (result && result->is_object())
            out.detail = success ? success_detail(*result) : failure_detail(*result);
        return out;
    }
    return out;
}

}  // namespace

// One "name: value" line for each of the first four members. Arrays are shown by size and objects
// as a fixed mark, so {"tags": [1, 2]} gives "tags: [2]". An object without members gives an empty
// text rather than none, which success_detail tests for.
std::optional<std::string> n8n_item_preview(const Json* item) {
    if (!item)
        return std::nullopt;
    std::string out;
    std::size_t count = 0;
    for (const auto& [name, value] : item->items()) {
        // Compares before counting up, so the members with counts 0 to 3 are shown and the fifth
        // ends the loop.
        if (count++ == k_preview_members)
            break;
        std::string shown;
        if (value.is_string())
            shown = first_chars(value.get_ref<const std::string&>(), k_preview_text_chars);
        else if (value.is_array())
            shown = fmt::format("[{}]", value.size());
        else if (value.is_object())
            shown = "{…}";
        else
            shown = json::dump(value);
        if (!out.empty())
            out += '\n';
        out += name + ": " + shown;
    }
    return out;
}

// Runs in two stages: a small list request on every call, and the full details only for a finished
// execution whose id differs from the stored one. If the list cannot be had, the island is told
// nothing; a refused status leaves just a log line.
void fetch_n8n(const App& app) {
    auto key = secret(app, N8N_KEY);
    auto url = secret(app, N8N_URL);
    if (!key || !url)
        return;
    std::string base = *url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();

    auto list = list_executions(base, *key);
    if (!list || list->empty())
        return;
    const Json& newest = list->front();
    // The id may come as text or as a number. A number is written out as JSON, so 42 becomes "42",
    // and the same text serves as the stored key and in the detail addresses.
    const Json* raw_id = member(newest, "id");
    std::string id;
    if (raw_id && raw_id->is_string())
        id = raw_id->get<std::string>();
    else if (raw_id && raw_id->is_number())
        id = json::dump(*raw_id);
    else
        return;
    const std::string status = text_member(newest, "status").value_or("");
    // The status has to be tested first, because newest_changed stores the id. With "41" stored, a
    // running "42" returns here and leaves "41" in place, so "42" still counts as new once it has
    // finished. The first finished execution seen after a start is only stored.
    if (!is_finished(status) || !newest_changed(app, "n8n", id))
        return;

    const bool success = status == "success";
    // The id is already stored at this point, so failed detail requests are not repeated on the
    // next call; the update goes out with the defaults instead.
    auto details = read_details(base, id, *key, success);
    // `status` needs no cleaning for the log, as is_finished has let through only one of its five
    // fixed words.
    append_log(fmt::format("n8n execution {} {} · {}", one_line(id), status, one_line(details.workflow)));
    Json data = Json::object();
    data["workflow"] = details.workflow;
    data["status"] = status;
    // The error stays none even for a failed execution, since the fetch itself worked; the failure
    // is told by the event's success flag and by "status" in the data.
    emit_update(app, {std::string(k_id), std::move(data), std::nullopt,
                      IntegrationEvent{success, details.workflow, std::move(details.detail)}});
}

}  // namespace pimu::integrations
