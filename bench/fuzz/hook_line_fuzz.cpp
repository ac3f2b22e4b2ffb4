// Fuzz target for the hook socket's line handling: framing and parsing of what a client sends, the
// fields read from the call, the session checks and the recap accounting with its line counting.
// Built and run by bench/fuzz/run.sh (AFL++), never by the test suite.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "island/pipe.hpp"
#include "island/recap.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

pimu::recap::Store& store() {
    // Saves and log lines fail fast and harmlessly under a HOME that cannot exist.
    static pimu::recap::Store* s = [] {
        ::setenv("HOME", "/proc/nonexistent-home", 1);
        ::unsetenv("XDG_DATA_HOME");
        return new pimu::recap::Store("/proc/nonexistent-home/recap.json");
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // A first byte of 1: two texts split at the first NUL, for the line counter directly.
    if (!input.empty() && input[0] == '\x01') {
        input.remove_prefix(1);
        auto nul = input.find('\0');
        auto old_text = input.substr(0, nul);
        auto new_text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
        auto counts = pimu::recap::count_changed_lines(old_text, new_text);
        auto o = pimu::recap::count_lines(old_text), n = pimu::recap::count_lines(new_text);
        check(counts.added <= n && counts.removed <= o);
        check(static_cast<std::int64_t>(counts.added) - counts.removed == static_cast<std::int64_t>(n) - o);
        auto project = pimu::recap::project_of(new_text);
        check(project.size() <= 64 * 4);
        return 0;
    }

    // What the server reads is at most the cap plus one chunk.
    if (input.size() > pimu::pipe::max_line_bytes + pimu::pipe::read_chunk_bytes)
        input = input.substr(0, pimu::pipe::max_line_bytes + pimu::pipe::read_chunk_bytes);
    auto call = pimu::pipe::parse_hook_line(input);
    if (!call)
        return 0;
    check(call->is_object());
    auto event = pimu::pipe::text_field(*call, "hook_event_name");
    auto source = pimu::pipe::session_source(*call);
    check(source == "integration_claude" || source == "agent_cursor" || source.starts_with("agent_"));
    auto session = pimu::pipe::text_field(*call, "session_id");
    if (pimu::pipe::valid_session_id(session))
        check(!session.empty() && session.size() <= 128);

    auto& s = store();
    static std::int64_t now = 1'780'000'000;
    now += static_cast<std::int64_t>(size % 9000);  // sometimes past the idle limit
    const bool changed = pimu::recap::account_hook_call(s, *call, source, now);
    auto lock = s.lock();
    if (changed)
        s.save();
    check(s.open_sessions.size() <= pimu::recap::max_open_sessions);
    for (const auto& t : s.turns)
        check(t.end >= t.start);
    if (s.turns.size() > 20'000)
        s.turns.clear();

    // The payload that goes to the island, with a request id set as the permission road does.
    (*call)["request_id"] = "1-1";
    check(!call->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).empty());
    return 0;
}
