/*
 * Turns the bytes a phone sends into checked values and builds the desktop's first replies.
 * LineSplitter cuts the buffered input into lines, check_hello judges a hello line, and grant_caps
 * weighs what that hello asks for against the desktop's settings; welcome_message then names what
 * was granted. The parsers for picks and diff requests accept a message whole or not at all.
 */
#include "phone_link/protocol.hpp"

#include <nlohmann/json.hpp>

namespace pimu::phone_link::server {

// Works only on what is already buffered: NeedMore asks the caller to add bytes and call again.
// TooLong leaves the buffer as it is, so calling again gives the same answer.
LineStatus LineSplitter::next(std::string& line, bool ended) {
    for (;;) {
        std::size_t scan = std::min(m_pending.size(), max_line_scan);
        std::size_t end = std::string_view(m_pending).substr(0, scan).find('\n');
        if (end == std::string::npos) {
            // Text a little over max_line may still turn out to be a line of allowed length plus
            // its "\r", so it is refused early only at the scan limit or when nothing more can
            // come.
            if (m_pending.size() >= max_line_scan || (ended && m_pending.size() > max_line))
                return LineStatus::TooLong;
            if (ended) {
                // A last piece without a newline is dropped, not returned as a line.
                m_pending.clear();
                return LineStatus::End;
            }
            return LineStatus::NeedMore;
        }
        std::size_t length = end;
        // For "abc\r\n" the newline is at 4, the length becomes 3, and 5 bytes leave the buffer.
        if (length > 0 && m_pending[length - 1] == '\r')
            --length;
        if (length > max_line)
            return LineStatus::TooLong;
        line.assign(m_pending, 0, length);
        m_pending.erase(0, end + 1);
        // Blank lines are skipped by going round again.
        if (!line.empty())
            return LineStatus::Line;
    }
}

// Has two levels of failure: is_hello stays false for anything that is no hello, while a hello
// with a wrong version or token has is_hello set and correct false.
Hello check_hello(std::string_view line, std::string_view pairing_token) {
    Hello out;
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object())
        return out;
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "hello")
        return out;
    out.is_hello = true;
    // Points into the parsed object, so the comparison must come before the object is moved and
    // the token erased.
    std::string_view token;
    if (auto t = parsed->find("token"); t != parsed->end() && t->is_string())
        token = t->get_ref<const std::string&>();
    auto v = parsed->find("v");
    // The type is tested as well because the JSON library finds 1.0 equal to 1.
    bool version = v != parsed->end() && (v->is_number_unsigned() || v->is_number_integer()) && *v == 1;
    out.correct = version && hub::same_secret(token, pairing_token);
    out.message = std::move(*parsed);
    out.message.erase("token");  // nothing after the check needs the secret
    return out;
}

// A missing or malformed list counts as asking for nothing, and entries that are not text are
// passed over.
bool caps_contains(const json::Json& hello, std::string_view name) {
    auto caps = hello.find("caps");
    if (caps == hello.end() || !caps->is_array())
        return false;
    for (const auto& c : *caps)
        if (c.is_string() && c.get_ref<const std::string&>() == name)
            return true;
    return false;
}

std::vector<std::string> Granted::names() const {
    std::vector<std::string> out;
    auto add = [&](bool on, const char* name) {
        if (on)
            out.emplace_back(name);
    };
    add(chat, "chat");
    add(grant.details, "details");
    add(grant.answers, "answers");
    add(grant.prefs, "prefs");
    add(grant.diffs, "diffs");
    add(grant.usage, "usage");
    add(grant.relay, "relay");
    add(!grant.services.empty(), "services");
    return out;
}

Granted grant_caps(const json::Json& hello, const SettingsView& view, bool chat_enabled) {
    Granted g;
    // The phone must ask, and the setting must exist and be on; a setting nobody asked for is not
    // read.
    auto asked = [&](const char* name, const std::function<bool()>& setting) {
        return caps_contains(hello, name) && setting && setting();
    };
    g.chat = chat_enabled && caps_contains(hello, "chat");
    g.grant.details = asked("details", view.details);
    g.grant.answers = asked("answers", view.answers);
    // Needs only the phone's request; no desktop setting is consulted.
    g.grant.prefs = caps_contains(hello, "prefs");
    g.grant.diffs = asked("diffs", view.diffs);
    g.grant.usage = asked("usage", view.usage);
    g.grant.relay = asked("relay", view.relay);
    if (caps_contains(hello, "services") && view.services)
        g.grant.services = view.services();
    return g;
}

std::string welcome_message(std::string_view desktop, const Granted& granted) {
    json::Json o = json::Json::object();
    o["type"] = "welcome";
    o["v"] = 1;
    o["desktop"] = desktop;
    o["os"] = "macos";  // a wire value the phone app knows; it names no platform of ours
    // A phone granted nothing gets no "caps" key at all, not an empty list.
    if (auto names = granted.names(); !names.empty())
        o["caps"] = names;
    return json::dump(o);
}

std::string error_message(std::string_view code, std::string_view message) {
    json::Json o = json::Json::object();
    o["type"] = "error";
    o["code"] = code;
    o["message"] = message;
    return json::dump(o);
}

// Takes one to four lists of up to eight texts. [["a"], []] passes, as an inner list may be empty;
// [] and [["a", 1]] are refused.
std::optional<std::vector<std::vector<std::string>>> parse_picks(const json::Json& value) {
    if (!value.is_array() || value.empty() || value.size() > 4)
        return std::nullopt;
    std::vector<std::vector<std::string>> out;
    for (const auto& list : value) {
        if (!list.is_array() || list.size() > 8)
            return std::nullopt;
        auto& picks = out.emplace_back();
        for (const auto& pick : list) {
            if (!pick.is_string())
                return std::nullopt;
            picks.push_back(pick.get<std::string>());
        }
    }
    return out;
}

std::optional<DiffRequest> parse_diff_request(const json::Json& message) {
    auto pill = message.find("pillId");
    auto file = message.find("fileId");
    if (pill == message.end() || !pill->is_string() || file == message.end())
        return std::nullopt;
    const auto& id = pill->get_ref<const std::string&>();
    if (id.empty() || id.size() > 64)
        return std::nullopt;
    // Unsigned comes first because it covers values too large for a signed number. The signed case
    // then lets in only zero and up, so 7 passes, while -1, 7.0 and "7" do not.
    if (file->is_number_unsigned())
        return DiffRequest{id, file->get<std::uint64_t>()};
    if (file->is_number_integer() && file->get<std::int64_t>() >= 0)
        return DiffRequest{id, static_cast<std::uint64_t>(file->get<std::int64_t>())};
    return std::nullopt;
}

}  // namespace pimu::phone_link::server
