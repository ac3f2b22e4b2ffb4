// What the rest of the program shares with the phone link: the integration services a phone may
// be shown, and the answer that lists them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimu::phone_link {

// The services a phone may be shown, in the order they are listed.
inline constexpr std::array<std::string_view, 7> SERVICE_IDS{
    "integration_stripe", "integration_github", "integration_vercel", "integration_n8n",
    "integration_resend", "integration_notion", "integration_calcom",
};

// The ids of SERVICE_IDS that `chosen` holds (exact text), in table order, each once.
[[nodiscard]] std::vector<std::string> known_services(const std::vector<std::string>& chosen);

// {"services": [ids in the given order]}.
[[nodiscard]] nlohmann::ordered_json services_answer(const std::vector<std::string>& ids);

}  // namespace pimu::phone_link
