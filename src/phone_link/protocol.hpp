// The phone line protocol's pure parts: cutting a byte stream into lines with their limit, and
// judging the hello. The connection task (server.hpp) feeds them from the TLS stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "phone_link/hub.hpp"

namespace pimu::phone_link::server {

inline constexpr std::size_t max_line = 65'536;
// What the reader consumes at most while it looks for the end of one line ("\r\n" included).
inline constexpr std::size_t max_line_scan = max_line + 2;

enum class LineStatus { Line, NeedMore, End, TooLong };

// Cuts lines out of the bytes read so far. Empty lines (also "\r\n") are skipped.
class LineSplitter {
public:
    void feed(std::string_view bytes) { m_pending.append(bytes); }
    // The next line when one is complete (Line), NeedMore while none is and the limit is not
    // reached, TooLong past the limit. With `ended` (no more bytes will come) an unfinished line
    // ends the stream (End), unless it is already too long.
    LineStatus next(std::string& line, bool ended);
    [[nodiscard]] std::size_t pending() const { return m_pending.size(); }

private:
    std::string m_pending;
};

// The first line of a connection.
struct Hello {
    bool is_hello = false;  // valid JSON whose "type" is "hello"
    bool correct = false;   // "v" is the integer 1 and the token matches
    json::Json message;
};
[[nodiscard]] Hello check_hello(std::string_view line, std::string_view pairing_token);

// Whether "caps" is an array holding `name` as a string.
[[nodiscard]] bool caps_contains(const json::Json& hello, std::string_view name);

// What the phone may use, asked of the settings only for what it listed.
struct SettingsView {
    std::function<bool()> details, answers, diffs, usage, relay;
    std::function<std::vector<std::string>()> services;
};
struct Granted {
    bool chat = false;
    hub::Grant grant;
    [[nodiscard]] std::vector<std::string> names() const;
};
[[nodiscard]] Granted grant_caps(const json::Json& hello, const SettingsView& view, bool chat_enabled);

// {"type":"welcome","v":1,"desktop":name,"os":"macos"[,"caps":[...]]}
[[nodiscard]] std::string welcome_message(std::string_view desktop, const Granted& granted);
[[nodiscard]] std::string error_message(std::string_view code, std::string_view message);

// The "picks" of an "answer": 1 to 4 lists of at most 8 strings.
[[nodiscard]] std::optional<std::vector<std::vector<std::string>>> parse_picks(const json::Json& value);
// A "getDiff"'s pillId (1 to 64 bytes) and fileId (a non-negative integer).
struct DiffRequest {
    std::string pillId;
    std::uint64_t fileId = 0;
};
[[nodiscard]] std::optional<DiffRequest> parse_diff_request(const json::Json& message);

}  // namespace pimu::phone_link::server
