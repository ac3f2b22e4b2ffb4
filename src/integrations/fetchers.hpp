// The six service fetchers and their parsers. Each fetch reads its secret, asks its service and
// reports only through "integration" updates to the island (and n8n through the log); none ever
// fails its caller. A missing secret or an unreachable service stays silent, except Stripe's
// "No connection: {error}". Blocking: run on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/integrations.hpp"

namespace pimu::integrations {

// The keyring names of what each fetch reads; without any one of its own a fetch asks nothing.
inline constexpr std::string_view CALCOM_KEY = "calcom-api-key";
inline constexpr std::string_view NOTION_KEY = "notion-api-key";
inline constexpr std::string_view RESEND_KEY = "resend-api-key";
inline constexpr std::string_view N8N_KEY = "n8n-api-key";
inline constexpr std::string_view N8N_URL = "n8n-url";
inline constexpr std::string_view VERCEL_TOKEN = "vercel-token";
inline constexpr std::string_view STRIPE_KEY = "stripe-api-key";

// cal.com: the upcoming bookings, in the service's order.
void fetch_calcom(const App& app);
[[nodiscard]] std::optional<Json> parse_booking(const Json& value);

// Notion: the three pages edited last. `home` is the address a page without one gets.
void fetch_notion(const App& app);
[[nodiscard]] std::optional<Json> parse_notion_page(const Json& value, const std::string& home);

// Resend: the first five of the e-mails sent last, with the total.
void fetch_resend(const App& app);
[[nodiscard]] std::optional<Json> parse_email(const Json& value);

// n8n: an update only when a new execution finished since the last fetch, with its notification.
void fetch_n8n(const App& app);
// The first four members of an item, one "name: value" line each; none for none.
[[nodiscard]] std::optional<std::string> n8n_item_preview(const Json* item);

// Vercel: the last finished deployments; a new newest one is a notification.
void fetch_vercel(const App& app);
[[nodiscard]] std::optional<Json> parse_deployment(const Json& value, const std::vector<std::string>& accepted);

// Stripe: the balance and the last three payments; a new newest payment is a notification.
void fetch_stripe(const App& app);
[[nodiscard]] std::optional<Json> parse_charge(const Json& value);

}  // namespace pimu::integrations
