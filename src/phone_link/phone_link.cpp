/*
 * Filters chosen service ids against the fixed table and wraps an id list as JSON.
 */
#include "phone_link/phone_link.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace pimu::phone_link {

// Walking the table gives the order and drops duplicates: {notion, unknown, github, notion}
// becomes {github, notion}.
std::vector<std::string> known_services(const std::vector<std::string>& chosen) {
    std::vector<std::string> out;
    for (auto id : SERVICE_IDS)
        if (std::find(chosen.begin(), chosen.end(), id) != chosen.end())
            out.emplace_back(id);
    return out;
}

nlohmann::ordered_json services_answer(const std::vector<std::string>& ids) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["services"] = ids;
    return out;
}

}  // namespace pimu::phone_link
