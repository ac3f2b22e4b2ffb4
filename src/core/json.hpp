// The one strict JSON reader and the one writer of the program. Key order is kept everywhere
// (`ordered_json`): files and wire formats depend on it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimu::json {

using Json = nlohmann::ordered_json;

inline constexpr int default_max_depth = 128;

enum class DuplicateKeys { Allow, Reject };

struct ParseOptions {
    int max_depth = default_max_depth;
    DuplicateKeys duplicates = DuplicateKeys::Allow;
};

// Parses one whole document. Fails, with a short reason, on bad syntax, trailing bytes,
// nesting deeper than `max_depth`, and (when asked) a key repeated in one object.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text, ParseOptions options = {});

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
[[nodiscard]] std::string dump(const Json& value);
// Pretty text with two-space indentation, as the program's files are written.
[[nodiscard]] std::string dump_pretty(const Json& value);

// The two ways a reader names a value that did not fit ("invalid type: <found>, expected ...").
// The command arguments' reader names a string by its kind and containers as "a list" and "an
// object"; the records' reader quotes the string itself and says "a sequence" and "a map".
enum class FoundWording { Arguments, Records };
[[nodiscard]] std::string describe_found(const Json& value, FoundWording wording);

}  // namespace pimu::json
