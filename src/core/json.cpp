/*
 * Parses JSON text into a value or an error text, writes values back as compact or indented text,
 * and words what kind of value was found for use in messages. Parsing adds a depth limit and
 * optional rejection of duplicate keys through a callback that runs while the library reads.
 * Failures of the parse leave as the error result, not as a library exception.
 */
#include "core/json.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimu::json {

namespace {

// Thrown from the parse callback to stop at once with a reason. Returning false there would merely
// drop the value and let parsing go on.
struct Abort {
    std::string reason;
};

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, ParseOptions options) {
    std::vector<std::set<std::string>> keys;  // one set per open object when duplicates are rejected
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // The outermost container has depth 0, so a max_depth of 2 accepts [[1]] and
                // refuses [[[1]]] at its third bracket.
                if (depth >= options.max_depth)
                    throw Abort{"nested too deeply"};
                if (event == Json::parse_event_t::object_start && options.duplicates == DuplicateKeys::Reject)
                    keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (options.duplicates == DuplicateKeys::Reject && !keys.empty())
                    keys.pop_back();
                break;
            case Json::parse_event_t::key:
                // Arrays push no set, so back() belongs to the innermost open object. The same key
                // in a nested or sibling object is therefore no duplicate.
                if (options.duplicates == DuplicateKeys::Reject &&
                    !keys.back().insert(parsed.get<std::string>()).second)
                    throw Abort{"duplicate key \"" + parsed.get<std::string>() + "\""};
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback);
    } catch (const Abort& a) {
        return std::unexpected(a.reason);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string dump(const Json& value) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default would
    // throw. Other non-ASCII text is written unescaped.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe_found(const Json& value, FoundWording wording) {
    const bool records = wording == FoundWording::Records;
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            // Only the Records wording quotes the string's content; the other names just its kind.
            return records ? "string \"" + value.get<std::string>() + "\"" : "a string";
        case Json::value_t::array:
            return records ? "a sequence" : "a list";
        case Json::value_t::object:
            return records ? "a map" : "an object";
        default:
            return records ? "a map" : "bytes";
    }
}

}  // namespace pimu::json
