/*
 * Turns the hub's records into the JSON lines that phones receive, and holds the helpers that
 * clean, cut and fingerprint text. Functions in the unnamed namespace write the parts of a
 * message, and the public builders assemble and dump them. Sessions, questions and diffs are
 * measured as dumped text, because escaping and multi-byte characters make the size hard to
 * foretell, and are built again smaller while they are too long. Nothing is kept between calls, so
 * each result depends on the arguments alone.
 */
#include "phone_link/messages.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/json.hpp"
#include "core/text.hpp"
#include "phone_link/identity.hpp"

#include <nlohmann/json.hpp>

namespace pimu::phone_link::hub {

using Json = json::Json;

namespace {

// Expects decoded scalars. On raw UTF-8 bytes the second range would also hit continuation bytes,
// such as the 0x89 in "É" (C3 89).
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

Json file_json(const File& f) {
    Json o = Json::object();
    o["id"] = f.id;
    o["name"] = f.name;
    o["added"] = f.added;
    o["removed"] = f.removed;
    // The two flags are written only when true; an absent key means false.
    if (f.tooLarge)
        o["tooLarge"] = true;
    if (f.isNew)
        o["isNew"] = true;
    return o;
}

// The fields written for a session whatever the phone's flags are.
Json pill_fields(const Session& s) {
    Json o = Json::object();
    o["pillId"] = s.pillId;
    o["agent"] = s.agent;
    o["state"] = s.state;
    o["statusText"] = s.statusText;
    o["stepIndex"] = s.stepIndex;
    o["stepCount"] = s.stepCount;
    o["updatedAt"] = s.updatedAt;
    return o;
}

// `steps` and `files` are upper limits: steps are kept from the end of their list, files from the
// front. A list with nothing to write leaves its key out instead of sending an empty array.
Json session_json(const Session& s, bool details, bool diffs, std::size_t steps, std::size_t files) {
    Json o = pill_fields(s);
    if (details) {
        if (steps > 0 && !s.steps.empty()) {
            // With 20 steps and a limit of 5, `from` is 15 and the last five are written. The
            // comparison keeps the unsigned subtraction from wrapping when fewer steps are stored
            // than allowed.
            std::size_t from = s.steps.size() > steps ? s.steps.size() - steps : 0;
            o["steps"] = std::vector<std::string>(s.steps.begin() + static_cast<std::ptrdiff_t>(from), s.steps.end());
        }
        if (s.finalLine)
            o["finalLine"] = *s.finalLine;
        if (s.project)
            o["project"] = *s.project;
        if (s.color)
            o["color"] = *s.color;
    }
    if (diffs && files > 0 && !s.files.empty()) {
        Json list = Json::array();
        for (std::size_t i = 0; i < std::min(files, s.files.size()); ++i)
            list.push_back(file_json(s.files[i]));
        o["files"] = std::move(list);
    }
    return o;
}

// `files[i]` is how many files of session i are written; sessions beyond `count` are left out.
std::string sessions_text(const std::vector<Session>& sessions, bool details, bool diffs, std::size_t steps,
                          const std::vector<std::size_t>& files, std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(session_json(sessions[i], details, diffs, steps, files[i]));
    Json o = Json::object();
    o["type"] = "sessions";
    o["sessions"] = std::move(list);
    return json::dump(o);
}

// A window counts only with a reset time and a finite percentage. NaN would pass through clamp,
// and casting it to int is undefined. 104.2 is written as 100 and 41.5 as 42.
std::optional<Json> window_json(const std::optional<Window>& w) {
    if (!w || w->resetsAt == 0 || !std::isfinite(w->usedPct))
        return std::nullopt;
    Json o = Json::object();
    o["pct"] = static_cast<int>(std::round(std::clamp(w->usedPct, 0.0, 100.0)));
    o["resetsAt"] = w->resetsAt;
    return o;
}

std::optional<Json> plan_json(const std::optional<Plan>& plan) {
    if (!plan)
        return std::nullopt;
    auto five = window_json(plan->fiveHour), seven = window_json(plan->sevenDay);
    // Plan type and credits alone do not make a plan; without a usable window the whole plan is
    // dropped.
    if (!five && !seven)
        return std::nullopt;
    Json o = Json::object();
    if (five)
        o["fiveHour"] = *five;
    if (seven)
        o["sevenDay"] = *seven;
    if (plan->resetCredits)
        o["resetCredits"] = std::min<std::uint32_t>(*plan->resetCredits, 99);
    // Filtering comes before the cut, so the 20 counts kept characters only: "max (5x)" becomes
    // "max 5x". The cast to unsigned char is needed because isalnum is undefined for negative
    // values.
    if (plan->planType) {
        std::string kept;
        for (char c : *plan->planType)
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ' ')
                kept.push_back(c);
        kept = text::trim_lossy(kept.substr(0, 20));
        if (!kept.empty())
            o["plan"] = kept;
    }
    if (plan->updatedAt != 0)
        o["updatedAt"] = plan->updatedAt;
    return o;
}

// Only the descriptions obey `description_chars`; questions and labels are written whole at every
// size.
Json question_json(const PendingQuestion& q, std::size_t description_chars) {
    Json questions = Json::array();
    for (const auto& item : q.questions) {
        Json options = Json::array();
        for (const auto& option : item.options) {
            Json o = Json::object();
            o["label"] = option.label;
            o["description"] = truncate(option.description, description_chars);
            options.push_back(std::move(o));
        }
        Json o = Json::object();
        o["question"] = item.question;
        o["multiSelect"] = item.multiSelect;
        o["options"] = std::move(options);
        questions.push_back(std::move(o));
    }
    Json o = Json::object();
    o["type"] = "question";
    o["pillId"] = q.pillId;
    o["fingerprint"] = q.fingerprint;
    o["createdAt"] = q.createdAt;
    o["questions"] = std::move(questions);
    return o;
}

// Writes the lines from `from` up to but not including `to`. The file's own fields are repeated in
// every part, so each part says which file it belongs to. `part` counts from 0.
std::string diff_part(const Diff& d, bool truncated, std::size_t part, std::size_t parts, std::size_t from,
                      std::size_t to) {
    Json lines = Json::array();
    for (std::size_t i = from; i < to; ++i) {
        // Any tag other than "+", "-" and "@" is sent as a space, so a phone meets just four tags.
        const auto& tag = d.lines[i].tag;
        lines.push_back(Json::array(
            {(tag == "+" || tag == "-" || tag == "@") ? tag : std::string(" "), truncate(d.lines[i].text, 400)}));
    }
    Json o = Json::object();
    o["type"] = "diff";
    o["pillId"] = truncate(d.pillId, 64);
    o["fileId"] = d.fileId;
    o["name"] = clean_file_name(d.name).value_or("");
    o["added"] = d.added;
    o["removed"] = d.removed;
    o["tooLarge"] = d.tooLarge;
    o["gone"] = d.gone;
    o["truncated"] = truncated;
    o["part"] = part;
    o["parts"] = parts;
    o["lines"] = std::move(lines);
    return json::dump(o);
}

}  // namespace

std::string truncate(std::string_view s, std::size_t n) {
    return text::first_scalars(s, n);
}

// Control characters go before the cut, so they use up none of the limit. Trimming comes last and
// can leave fewer than n characters: "ab\n cd" with n = 3 is cut to "ab " and ends as "ab".
std::string clean_text(std::string_view s, std::size_t n) {
    std::u32string kept;
    for (char32_t c : text::decode(s))
        if (!is_control(c))
            kept.push_back(c);
    return text::trim_lossy(text::first_scalars(text::encode(kept), n));
}

std::string_view last_component(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> clean_file_name(std::string_view name) {
    // Trailing separators have to go first, or the last component of "src/app/" would be empty
    // instead of "app". A name made only of separators ends up as none.
    while (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        name.remove_suffix(1);
    std::u32string kept;
    for (char32_t c : text::decode(text::trim_lossy(last_component(name))))
        if (!is_control(c) && kept.size() < 80)
            kept.push_back(c);
    if (kept.empty())
        return std::nullopt;
    return text::encode(kept);
}

std::string fingerprint(std::string_view pillId, std::string_view sessionId, std::string_view tool,
                        std::string_view command, std::string_view requestId) {
    // The separator keeps the borders between the texts in the digest: without it "ab", "c" and
    // "a", "bc" would join to the same bytes. The order of the parts matters too, as swapping two
    // gives another fingerprint.
    std::string joined(pillId);
    for (std::string_view part : {sessionId, tool, command, requestId}) {
        joined.push_back('\x1f');
        joined.append(part);
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    return hex_encode(digest);
}

// The result points at static text, never into `published`, so it stays valid after the argument
// is gone.
std::string_view session_state(std::string_view published) {
    static constexpr std::array<std::string_view, 11> states{
        "idle",  "working",  "thinking",  "searching", "approval", "question",
        "error", "finished", "ratelimit", "sleeping",  "dizzy",
    };
    for (auto s : states)
        if (s == published)
            return s;
    return "idle";
}

std::string sessions_message(const std::vector<Session>& sessions, bool details, bool diffs) {
    std::vector<std::size_t> files;
    for (const auto& s : sessions)
        files.push_back(s.files.size());
    std::size_t count = sessions.size();
    // Without either flag only the pill fields are written, so there are no steps or files to cut.
    if (!details && !diffs)
        return sessions_text(sessions, false, false, 0, files, count);
    std::size_t steps = 20;
    std::string out = sessions_text(sessions, details, diffs, steps, files, count);
    // The limit runs 20, 10, 5, 2, 1, 0, which bounds the loop at five rebuilds. It aims at
    // sessions_budget, which lies below the hard limit of the next loop.
    while (out.size() > sessions_budget && steps > 0) {
        steps /= 2;
        out = sessions_text(sessions, details, diffs, steps, files, count);
    }
    // Long multi-byte names can keep the text over a line even without steps: files go first,
    // from the last session backwards, then whole sessions.
    while (out.size() > max_line_bytes && count > 0) {
        // Finds the last session that still has files. With counts {2, 1, 0} the second session
        // loses its file first, then the first session its two, and only then does `count` fall.
        // Each pass removes one file or one session, so the loop ends.
        std::size_t last = count - 1;
        while (last > 0 && files[last] == 0)
            --last;
        if (diffs && files[last] > 0)
            --files[last];
        else
            --count;
        out = sessions_text(sessions, details, diffs, steps, files, count);
    }
    return out;
}

std::string approval_message(const PendingApproval& a) {
    Json o = Json::object();
    o["type"] = "approval";
    o["pillId"] = a.pillId;
    o["fingerprint"] = a.fingerprint;
    o["tool"] = a.tool;
    o["command"] = a.command;
    o["truncated"] = a.truncated;
    o["createdAt"] = a.createdAt;
    return json::dump(o);
}

// Carries the same fingerprint that approval_message wrote, which is how the two messages can be
// matched.
std::string approval_resolved_message(std::string_view fp) {
    Json o = Json::object();
    o["type"] = "approvalResolved";
    o["fingerprint"] = fp;
    return json::dump(o);
}

std::string question_message(const PendingQuestion& q) {
    std::size_t chars = 300;
    std::string out = json::dump(question_json(q, chars));
    // The description limit goes 300, 150, 75 and on down to 0, where descriptions are empty
    // strings and the loop stops whatever the size.
    while (out.size() > max_line_bytes && chars > 0) {
        chars /= 2;
        out = json::dump(question_json(q, chars));
    }
    return out;
}

std::string prefs_message(std::string_view outfit) {
    Json o = Json::object();
    o["type"] = "prefs";
    o["outfit"] = outfit;
    return json::dump(o);
}

std::optional<std::string> services_message(const std::vector<Service>& services,
                                            const std::vector<std::string>& allowed) {
    Json list = Json::array();
    for (const auto& s : services) {
        // The list keeps the order of `services`, not of `allowed`; an allowed id without a
        // service adds nothing.
        if (std::find(allowed.begin(), allowed.end(), s.id) == allowed.end())
            continue;
        Json items = Json::array();
        for (const auto& item : s.items) {
            Json i = Json::object();
            i["label"] = item.label;
            i["detail"] = item.detail;
            items.push_back(std::move(i));
        }
        Json o = Json::object();
        o["id"] = s.id;
        o["title"] = s.title;
        o["headline"] = s.headline;
        o["items"] = std::move(items);
        if (s.reason)
            o["reason"] = *s.reason;
        list.push_back(std::move(o));
    }
    if (list.empty())
        return std::nullopt;
    Json o = Json::object();
    o["type"] = "services";
    o["services"] = std::move(list);
    return json::dump(o);
}

std::string empty_services_message() {
    return R"({"type":"services","services":[]})";
}

std::vector<std::string> diff_messages(const Diff& d) {
    // A diff of 250 lines gives total 200, the ranges 0-100 and 100-200, and truncated set in both
    // parts.
    std::size_t total = std::min<std::size_t>(d.lines.size(), 200);
    bool truncated = d.lines.size() > 200;
    // Ranges of lines, parts of 100; a range whose line would be too long is halved (the count of
    // parts is known only once every range fits, so the texts are built with it afterwards).
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // The second condition gives a diff without lines one empty range, so the phone still gets a
    // message with its counts and its tooLarge and gone flags.
    for (std::size_t from = 0; from < total || (total == 0 && ranges.empty()); from += 100)
        ranges.emplace_back(from, std::min(from + 100, total));
    for (std::size_t i = 0; i < ranges.size();) {
        auto [from, to] = ranges[i];
        // The text is measured with part and parts as 0, one digit each; the 16 bytes leave room
        // for the longer real numbers. A range of one line is not split further.
        if (to - from > 1 && diff_part(d, truncated, 0, 0, from, to).size() > max_line_bytes - 16) {
            std::size_t mid = from + (to - from) / 2;
            // 0-100 becomes 0-50 and 50-100. `i` stays where it is, so the first half is measured
            // again before the loop moves on.
            ranges[i] = {from, mid};
            ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i) + 1, {mid, to});
        } else {
            ++i;
        }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        out.push_back(diff_part(d, truncated, i, ranges.size(), ranges[i].first, ranges[i].second));
    return out;
}

std::string relay_access_message(std::string_view access) {
    Json o = Json::object();
    o["type"] = "relayAccess";
    o["access"] = access;
    return json::dump(o);
}

// A plan that plan_json drops leaves its key out; with neither plan the message holds only its
// type.
std::string usage_message(const std::optional<Plan>& claude, const std::optional<Plan>& codex) {
    Json o = Json::object();
    o["type"] = "usage";
    if (auto c = plan_json(claude))
        o["claude"] = *c;
    if (auto c = plan_json(codex))
        o["codex"] = *c;
    return json::dump(o);
}

}  // namespace pimu::phone_link::hub
