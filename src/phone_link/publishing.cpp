/*
 * Turns the JSON records a page sends into hub records and hands them to the running hub. Reading
 * comes first: Fields checks the type of each key it is asked for, and the read_ functions return
 * either a typed record or an error text. Sessions, questions, services and usage then pass a
 * second stage that cuts, filters or drops content without raising an error, while approvals and
 * diffs go on as they were read. The commands at the end look up the hub anew on each call and
 * return null output whether or not anything was published.
 */
#include "phone_link/publishing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "phone_link/link.hpp"
#include "phone_link/phone_link.hpp"
#include "phone_link/server.hpp"

namespace pimu::phone_link::publishing {

using Json = json::Json;

namespace {

// ---- reading the page's records ---------------------------------------------------------------

struct BadRecord {
    // Thrown while a record is read and caught by reading(), which passes this text on as the
    // error of the public read_ functions.
    std::string what;
};

// The keys of one JSON object. A missing key takes its default; a key of the wrong type is an
// error naming it. `null_is_default` is for the records whose keys may also be sent as null.
class Fields {
public:
    // Only a reference to the object is kept, so v must outlive the Fields and the pointers it
    // hands out. With null_is_default, {"id":null} reads like {}; without it the same null is a
    // type error in text(), though nullable_text() still takes it as none.
    Fields(const Json& v, bool null_is_default = false) : m_v(v), m_null_is_default(null_is_default) {
        if (!v.is_object())
            throw BadRecord{"invalid type: " + json::describe_found(v, json::FoundWording::Records) +
                            ", expected a map"};
    }

    // The value of a key that must be present.
    const Json& required(const char* key) const {
        auto it = m_v.find(key);
        if (it == m_v.end())
            throw BadRecord{std::string("missing field `") + key + "`"};
        return *it;
    }
    // The value, or none when it is missing (or null where null means the default).
    const Json* optional(const char* key) const {
        auto it = m_v.find(key);
        if (it == m_v.end() || (m_null_is_default && it->is_null()))
            return nullptr;
        return &*it;
    }

    std::string text(const char* key, std::string fallback = {}) const {
        const Json* v = optional(key);
        return v ? as_text(key, *v) : fallback;
    }
    std::optional<std::string> nullable_text(const char* key) const {
        const Json* v = optional(key);
        if (!v || v->is_null())
            return std::nullopt;
        return as_text(key, *v);
    }
    template <class T>
    T unsigned_number(const char* key) const {
        const Json* v = optional(key);
        return v ? as_unsigned<T>(key, *v) : T{0};
    }
    template <class T>
    std::optional<T> nullable_unsigned(const char* key) const {
        const Json* v = optional(key);
        if (!v || v->is_null())
            return std::nullopt;
        return as_unsigned<T>(key, *v);
    }
    // Only a JSON true or false passes; 0, 1 and "true" are type errors, and a missing key reads
    // as false.
    bool flag(const char* key) const {
        const Json* v = optional(key);
        if (!v)
            return false;
        if (!v->is_boolean())
            throw wrong(key, *v, "a boolean");
        return v->get<bool>();
    }
    // Integers pass as well as fractions, so 42 reads as 42.0.
    double number(const char* key) const {
        const Json* v = optional(key);
        if (!v)
            return 0;
        if (!v->is_number())
            throw wrong(key, *v, "f64");
        return v->get<double>();
    }
    // A list of the key's items; missing: empty.
    const Json* list(const char* key) const {
        // A missing key gives a null pointer, not an empty array, so callers must test the result
        // before they loop over it.
        const Json* v = optional(key);
        if (v && !v->is_array())
            throw wrong(key, *v, "a sequence");
        return v;
    }

    // Static, because it also checks list items and values from required(); the key serves only
    // the error text.
    static std::string as_text(const char* key, const Json& v) {
        if (!v.is_string())
            throw wrong(key, v, "a string");
        return v.get<std::string>();
    }
    template <class T>
    static T as_unsigned(const char* key, const Json& v) {
        // The library stores a non-negative integer either as signed or as unsigned, so both forms
        // are taken. The sign is tested before the conversion to 64 bits, because -1 would
        // otherwise wrap to a huge value. The range test then refuses what T can't hold:
        // 4294967296 fails for a 32-bit T and passes for a 64-bit one. A fraction such as 3.0 is
        // refused as well.
        bool fits =
            v.is_number_unsigned() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0);
        if (!fits || v.get<std::uint64_t>() > std::numeric_limits<T>::max())
            throw wrong(key, v, sizeof(T) == 4 ? "u32" : "u64");
        return static_cast<T>(v.get<std::uint64_t>());
    }
    // Builds the error and leaves the throw to the call site, where it visibly ends the failed
    // check.
    static BadRecord wrong(const char* key, const Json& v, const char* expected) {
        return {std::string("`") + key + "`: invalid type: " + json::describe_found(v, json::FoundWording::Records) +
                ", expected " + expected};
    }

private:
    const Json& m_v;
    bool m_null_is_default;
};

template <class T, class F>
std::expected<T, std::string> reading(F&& read) {
    // Only BadRecord becomes an error value; other exceptions pass through. Code that runs under
    // here must therefore report bad input as a BadRecord.
    try {
        return read();
    } catch (const BadRecord& bad) {
        return std::unexpected(bad.what);
    }
}

FileIn file_in(const Json& v) {
    Fields f(v);
    // The values are matched to FileIn by position. Swapping added and removed would still
    // compile, so this order has to follow the struct's.
    return {f.unsigned_number<std::uint64_t>("id"),      f.text("name"),     f.unsigned_number<std::uint32_t>("added"),
            f.unsigned_number<std::uint32_t>("removed"), f.flag("tooLarge"), f.flag("isNew")};
}

SessionIn session_in(const Json& v) {
    Fields f(v);
    SessionIn s;
    s.pillId = f.text("pillId");
    s.agent = f.text("agent");
    s.state = f.text("state", "idle");
    s.statusText = f.text("statusText");
    s.stepIndex = f.unsigned_number<std::uint32_t>("stepIndex");
    s.stepCount = f.unsigned_number<std::uint32_t>("stepCount");
    // One step that isn't a string fails the whole session, and the error names the key "steps"
    // without the position of the item.
    if (const Json* steps = f.list("steps"))
        for (const auto& step : *steps)
            s.steps.push_back(Fields::as_text("steps", step));
    s.finalLine = f.nullable_text("finalLine");
    s.project = f.nullable_text("project");
    s.color = f.nullable_text("color");
    if (const Json* files = f.list("files"))
        for (const auto& file : *files)
            s.files.push_back(file_in(file));
    return s;
}

// The question, its options and each option's label must be present, while description and
// multiSelect may be missing. Counts and lengths are not judged here but in question_fits, so a
// question that is too long reads without error and is dropped later.
hub::Question question_item(const Json& v) {
    Fields f(v);
    hub::Question q;
    q.question = Fields::as_text("question", f.required("question"));
    const Json& options = f.required("options");
    if (!options.is_array())
        throw Fields::wrong("options", options, "a sequence");
    for (const auto& option : options) {
        Fields o(option);
        q.options.push_back({Fields::as_text("label", o.required("label")), o.text("description")});
    }
    q.multiSelect = f.flag("multiSelect");
    return q;
}

// Takes the result of optional(), so a missing or null window arrives as a null pointer and stays
// none. An empty object is different: it gives a window with 0 percent used and a reset time of 0.
std::optional<hub::Window> window_in(const Json* v) {
    if (!v)
        return std::nullopt;
    Fields f(*v, true);
    return hub::Window{f.number("usedPct"), f.unsigned_number<std::uint64_t>("resetsAt")};
}

std::optional<hub::Plan> plan_in(const Json* v) {
    if (!v)
        return std::nullopt;
    Fields f(*v, true);
    hub::Plan p;
    p.fiveHour = window_in(f.optional("fiveHour"));
    p.sevenDay = window_in(f.optional("sevenDay"));
    p.resetCredits = f.nullable_unsigned<std::uint32_t>("resetCredits");
    p.planType = f.nullable_text("planType");
    p.updatedAt = f.unsigned_number<std::uint64_t>("updatedAt");
    return p;
}

// ---- cleaning ---------------------------------------------------------------------------------

bool is_control(char32_t c) {
    // Covers U+0000 to U+001F and U+007F to U+009F. The test needs decoded characters, because in
    // UTF-8 the bytes 0x80 to 0x9F also occur inside ordinary letters.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_blank(std::string_view s) {
    return text::trim_lossy(s).empty();
}

// Reduces a project path to its last component, so that the folders above it are not published.
// Trailing separators go first, since "/work/app/" would otherwise end in an empty component; here
// it gives "app". Control characters are removed before the trim, so blanks they were hiding are
// trimmed too. A name that ends up empty, "." or ".." counts as none.
std::optional<std::string> project_name(const std::optional<std::string>& project) {
    if (!project)
        return std::nullopt;
    std::string_view path = *project;
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    std::u32string kept;
    for (char32_t c : text::decode(hub::last_component(path)))
        if (!is_control(c))
            kept.push_back(c);
    std::string name = text::first_scalars(text::trim_lossy(text::encode(kept)), 64);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return name;
}

// Accepts exactly "#" and six hex digits, such as "#1a2B3c", and returns it with its case
// unchanged. Short forms such as "#fff" fail the length test, which also makes the indexing below
// valid.
std::optional<std::string> pill_color(const std::optional<std::string>& color) {
    if (!color || color->size() != 7 || (*color)[0] != '#')
        return std::nullopt;
    for (std::size_t i = 1; i < 7; ++i)
        if (!std::isxdigit(static_cast<unsigned char>((*color)[i])))
            return std::nullopt;
    return color;
}

// Builds one hub session and does not refuse it: unusable parts are cut, emptied or left out.
// stepIndex and stepCount are copied as sent, so they don't follow the number of steps kept below.
hub::Session normalize_session(const SessionIn& in) {
    hub::Session s;
    s.pillId = in.pillId;
    s.agent = hub::truncate(in.agent, 64);
    s.state = std::string(hub::session_state(in.state));
    s.statusText = hub::truncate(in.statusText, 200);
    s.stepIndex = in.stepIndex;
    s.stepCount = in.stepCount;
    for (const auto& step : in.steps)
        if (!is_blank(step))
            s.steps.push_back(hub::truncate(step, 200));
    // Blank steps are already gone, so they don't use up places. The front is erased because the
    // newest steps stand at the end: of 25 steps with 3 blank, 22 remain and the first 2 are
    // dropped.
    if (s.steps.size() > max_steps)
        s.steps.erase(s.steps.begin(), s.steps.end() - static_cast<std::ptrdiff_t>(max_steps));
    if (in.finalLine) {
        // Blankness is judged after the cut, so a line whose kept part holds only blanks is left
        // out too.
        std::string cut = hub::truncate(*in.finalLine, 200);
        if (!is_blank(cut))
            s.finalLine = std::move(cut);
    }
    s.project = project_name(in.project);
    s.color = pill_color(in.color);
    // A file whose name can't be cleaned is left out before the limit is applied, so it doesn't
    // push out an older file that is usable.
    for (const auto& file : in.files)
        if (auto name = hub::clean_file_name(file.name))
            s.files.push_back({file.id, std::move(*name), file.added, file.removed, file.tooLarge, file.isNew});
    if (s.files.size() > max_files)
        s.files.erase(s.files.begin(), s.files.end() - static_cast<std::ptrdiff_t>(max_files));
    return s;
}

// One broken limit refuses the whole question; nothing is shortened, unlike in sessions. It needs
// a request id, 1 to 4 items and 1 to 8 options for each, the same maximums that parse_picks sets
// for an answer.
bool question_fits(const QuestionIn& q) {
    if (q.requestId.empty() || q.questions.empty() || q.questions.size() > 4)
        return false;
    for (const auto& item : q.questions) {
        if (is_blank(item.question) || text::scalar_count(item.question) > 500)
            return false;
        if (item.options.empty() || item.options.size() > 8)
            return false;
        // Labels must differ within one item, but two items may share a label, as the set starts
        // empty for each. It holds views into q, which outlives it.
        std::set<std::string_view> labels;
        for (const auto& option : item.options) {
            if (is_blank(option.label) || text::scalar_count(option.label) > 120 ||
                text::scalar_count(option.description) > 300 || !labels.insert(option.label).second)
                return false;
        }
    }
    return true;
}

// ---- the commands' common start -----------------------------------------------------------------

// The hub, when the link runs; publishing while it is off is dropped, not kept for later.
std::shared_ptr<hub::Hub> running_hub(commands::Call& call) {
    // A missing link state counts as off, the same as a link that isn't running, so callers have
    // one null to test.
    auto link = call.state<PhoneLink>("link");
    return link && link->running() ? link->hub() : nullptr;
}

template <class T>
void add_reader(States& states, std::string_view name, std::expected<T, std::string> (*read)(const Json&)) {
    // Wraps a typed reader so that its result travels as std::any. The any holds exactly T, which
    // is the type the commands below name when they ask the call for a record.
    commands::add_record_reader(states, name, [read](const Json& v) -> std::expected<std::any, std::string> {
        auto r = read(v);
        if (!r)
            return std::unexpected(r.error());
        return std::any(std::move(*r));
    });
}

}  // namespace

std::expected<SessionIn, std::string> read_session(const Json& v) {
    return reading<SessionIn>([&] { return session_in(v); });
}

std::expected<hub::ApprovalIn, std::string> read_approval(const Json& v) {
    return reading<hub::ApprovalIn>([&] {
        Fields f(v);
        // All five keys are required. The braces below evaluate from left to right, so when
        // several are missing the error names the first in that order.
        auto req = [&](const char* key) { return Fields::as_text(key, f.required(key)); };
        return hub::ApprovalIn{req("requestId"), req("sessionId"), req("pillId"), req("tool"), req("command")};
    });
}

std::expected<QuestionIn, std::string> read_question(const Json& v) {
    return reading<QuestionIn>([&] {
        Fields f(v);
        QuestionIn q;
        q.requestId = Fields::as_text("requestId", f.required("requestId"));
        q.sessionId = Fields::as_text("sessionId", f.required("sessionId"));
        q.pillId = Fields::as_text("pillId", f.required("pillId"));
        const Json& questions = f.required("questions");
        if (!questions.is_array())
            throw Fields::wrong("questions", questions, "a sequence");
        for (const auto& item : questions)
            q.questions.push_back(question_item(item));
        return q;
    });
}

std::expected<UsageIn, std::string> read_usage(const Json& v) {
    return reading<UsageIn>([&] {
        Fields f(v, true);
        return UsageIn{plan_in(f.optional("claude")), plan_in(f.optional("codex"))};
    });
}

std::expected<hub::Service, std::string> read_service(const Json& v) {
    return reading<hub::Service>([&] {
        // Null counts as missing here, so a service with "items": null reads as one without items.
        // The same holds for the keys of each item.
        Fields f(v, true);
        hub::Service s;
        s.id = f.text("id");
        s.title = f.text("title");
        s.headline = f.text("headline");
        s.reason = f.nullable_text("reason");
        if (const Json* items = f.list("items"))
            for (const auto& item : *items) {
                Fields i(item, true);
                s.items.push_back({i.text("label"), i.text("detail")});
            }
        return s;
    });
}

std::expected<hub::Diff, std::string> read_diff(const Json& v) {
    return reading<hub::Diff>([&] {
        Fields f(v);
        hub::Diff d;
        d.pillId = f.text("pillId");
        d.fileId = f.unsigned_number<std::uint64_t>("fileId");
        d.name = f.text("name");
        d.added = f.unsigned_number<std::uint32_t>("added");
        d.removed = f.unsigned_number<std::uint32_t>("removed");
        d.tooLarge = f.flag("tooLarge");
        d.gone = f.flag("gone");
        if (const Json* lines = f.list("lines"))
            for (const auto& line : *lines) {
                // A diff line is a pair such as ["+","int x;"]; other lengths or a member that
                // isn't a string fail the whole diff. The size is tested before the two elements
                // are accessed.
                if (!line.is_array() || line.size() != 2 || !line[0].is_string() || !line[1].is_string())
                    throw Fields::wrong("lines", line, "a tuple of size 2 of strings");
                d.lines.push_back({line[0].get<std::string>(), line[1].get<std::string>()});
            }
        return d;
    });
}

std::vector<hub::Session> normalize_sessions(const std::vector<SessionIn>& sessions) {
    std::vector<hub::Session> out;
    for (const auto& s : sessions) {
        if (s.pillId.empty())
            continue;
        // Sessions without a pill id are skipped before this test and don't count towards the 16.
        // The first 16 are kept, whereas steps and files keep their last ones.
        if (out.size() == max_sessions)
            break;
        out.push_back(normalize_session(s));
    }
    return out;
}

std::optional<hub::PendingQuestion> checked_question(const QuestionIn& q) {
    if (!question_fits(q))
        return std::nullopt;
    std::string texts;
    // Joins the questions with line breaks, "A?" and "B?" giving "A?\nB?", so that one fingerprint
    // covers the whole set together with its ids.
    for (std::size_t i = 0; i < q.questions.size(); ++i)
        texts += (i ? "\n" : "") + q.questions[i].question;
    hub::PendingQuestion out;
    out.requestId = q.requestId;
    out.pillId = q.pillId;
    out.fingerprint = hub::fingerprint(q.pillId, q.sessionId, "AskUserQuestion", texts, q.requestId);
    out.questions = q.questions;
    return out;
}

std::vector<hub::Service> normalize_services(const std::vector<hub::Service>& services) {
    std::vector<hub::Service> out;
    for (const auto& s : services) {
        bool known = std::find(SERVICE_IDS.begin(), SERVICE_IDS.end(), s.id) != SERVICE_IDS.end();
        // Compares with the services kept so far, so the first of an id wins even if a later one
        // says more.
        bool repeated = std::any_of(out.begin(), out.end(), [&](const hub::Service& k) { return k.id == s.id; });
        if (!known || repeated)
            continue;
        hub::Service kept{s.id, hub::clean_text(s.title, 24), hub::clean_text(s.headline, 40), {}, std::nullopt};
        // A reason that is empty after cleaning is left as none, not kept as an empty text.
        if (s.reason)
            if (auto reason = hub::clean_text(*s.reason, 80); !reason.empty())
                kept.reason = std::move(reason);
        for (const auto& item : s.items) {
            auto label = hub::clean_text(item.label, 60);
            if (label.empty())
                continue;
            kept.items.push_back({std::move(label), hub::clean_text(item.detail, 60)});
            // Tested after an item is added, so items without a label, skipped above, don't count
            // towards the three.
            if (kept.items.size() == 3)
                break;
        }
        out.push_back(std::move(kept));
    }
    return out;
}

std::optional<std::string> usage_text(const UsageIn& usage) {
    // The comparison below relies on the exact text hub::usage_message writes. A change of spacing
    // or an extra key there would make empty usage look like real usage.
    std::string message = hub::usage_message(usage.claude, usage.codex);
    // A message with neither plan is only its type: there is no usage to keep.
    if (message == R"({"type":"usage"})")
        return std::nullopt;
    return message;
}

void add_record_readers(States& states) {
    add_reader(states, "SessionIn", &read_session);
    add_reader(states, "ApprovalIn", &read_approval);
    add_reader(states, "QuestionIn", &read_question);
    add_reader(states, "UsageIn", &read_usage);
    add_reader(states, "ServiceIn", &read_service);
    add_reader(states, "DiffIn", &read_diff);
}

commands::Result phone_link_publish(commands::Call& call) {
    // The records are read before the hub is looked up, so this happens even while the link is
    // off.
    auto sessions = call.records<SessionIn>("sessions");
    std::optional<hub::ApprovalIn> approval;
    if (call.has("approval"))
        approval = call.record<hub::ApprovalIn>("approval");
    if (auto hub = running_hub(call))
        hub->publish_sessions(normalize_sessions(sessions), approval, server::now_ms());
    return commands::Output::null();
}

commands::Result phone_link_publish_question(commands::Call& call) {
    std::optional<QuestionIn> question;
    if (call.has("question"))
        question = call.record<QuestionIn>("question");
    if (auto hub = running_hub(call)) {
        std::uint64_t now = server::now_ms();
        // A call without a question and one whose question breaks a limit both reach the hub as
        // none.
        hub->publish_question(question ? checked_question(*question) : std::nullopt, now);
    }
    return commands::Output::null();
}

commands::Result phone_link_publish_prefs(commands::Call& call) {
    std::string outfit = call.text("outfit");
    auto hub = running_hub(call);
    // An outfit that isn't in OUTFITS is ignored without an error, and the hub isn't called.
    if (hub && std::find(OUTFITS.begin(), OUTFITS.end(), outfit) != OUTFITS.end())
        hub->publish_prefs(outfit);
    return commands::Output::null();
}

commands::Result phone_link_publish_usage(commands::Call& call) {
    // The record is read only when a hub is running; while the link is off the argument isn't
    // looked at.
    if (auto hub = running_hub(call))
        hub->publish_usage(usage_text(call.record<UsageIn>("usage")));
    return commands::Output::null();
}

commands::Result phone_link_publish_services(commands::Call& call) {
    if (auto hub = running_hub(call))
        hub->publish_services(normalize_services(call.records<hub::Service>("services")));
    return commands::Output::null();
}

commands::Result phone_link_send_diff(commands::Call& call) {
    std::int64_t conn = call.integer("conn");
    auto hub = running_hub(call);
    // The sign is tested before the cast, since -1 would become the largest 64-bit connection
    // number.
    if (hub && conn >= 0)
        hub->send_diff(static_cast<std::uint64_t>(conn), call.record<hub::Diff>("diff"));
    return commands::Output::null();
}

}  // namespace pimu::phone_link::publishing
