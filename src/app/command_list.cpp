/*
 * Turns the command table into JSON text for the pages' bridge, one compact record per row in
 * table order.
 */
#include "app/command_list.hpp"

#include <nlohmann/json.hpp>

#include "pages/commands.hpp"

namespace pimu::commands {

std::string bridge_list_json() {
    std::string out = "[\n";
    const auto& rows = table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        Json keys = Json::array();
        for (const auto& arg : row.args)
            keys.push_back(std::string(arg.key));
        Json record = {
            {"method", page_method(row)},
            {"command", std::string(row.name)},
            {"keys", std::move(keys)},
            {"call", row.page_call == PageCall::Strict ? "strict" : "soft"},
        };
        // Every row but the last is followed by a comma; an empty table still gives a valid empty
        // array.
        out += "  " + record.dump() + (i + 1 < rows.size() ? ",\n" : "\n");
    }
    return out + "]\n";
}

}  // namespace pimu::commands
