// The outside services' base address a test may point the program at: the command-line option
// --services-address=http://127.0.0.1:<port> (or [::1]) sends every integration's requests to a
// loopback stand-in instead of the services' public addresses. Only a build made with its tests
// (PIMU_TESTS, the default) accepts the option; any other build refuses it, and so does the test
// build for anything but a plain loopback address with a port, so a mistyped value can never send
// a key anywhere else.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/endpoints.hpp"

namespace pimu::app {

inline constexpr std::string_view services_address_option = "--services-address";

// The endpoints with every service at `address` ("http://127.0.0.1:8080", no path), or why the
// address is refused.
[[nodiscard]] std::expected<integrations::Endpoints, std::string> endpoints_at(std::string_view address);

// The endpoints the command line asks for: none when it does not name the option, an error when
// the option is refused (`accepted` false: this build takes no such option) or its value is.
[[nodiscard]] std::expected<std::optional<integrations::Endpoints>, std::string> services_endpoints(
    const std::vector<std::string>& args, bool accepted);

}  // namespace pimu::app
