// Where the integration fetchers find the outside services.
#pragma once

#include <string>

namespace pimu::integrations {

// The services' base addresses (no trailing "/"). A managed state: start-up registers the public
// addresses; a test registers its loopback stand-ins. n8n needs none: its address is the user's.
struct Endpoints {
    std::string calcom = "https://api.cal.com";
    std::string notion = "https://api.notion.com";
    std::string resend = "https://api.resend.com";
    std::string vercel = "https://api.vercel.com";
    std::string stripe = "https://api.stripe.com";
    // GitHub's API host: REST paths below it, GraphQL at "/graphql".
    std::string github = "https://api.github.com";
    // The Notion page address used when a search result has none.
    std::string notion_home = "https://www.notion.so/";
};

}  // namespace pimu::integrations
