/*
 * Reads the command line for the option that moves the services' address and turns its value into
 * a set of endpoints. The arguments are scanned first, then the build's permission is checked, and
 * only then is the address itself examined. Every refusal comes back as a message, apart from the
 * absent option, which is an empty success.
 */
#include "app/services_address.hpp"

#include <charconv>

#include <fmt/format.h>

namespace pimu::app {

namespace {

// A decimal port from 1 to 65535 and nothing else.
bool is_port(std::string_view text) {
    unsigned port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The end check refuses "8080/", the first-digit check "080", and the upper limit "70000",
    // which does have five digits.
    return !text.empty() && text.size() <= 5 && text.front() != '0' && error == std::errc() &&
           end == text.data() + text.size() && port >= 1 && port <= 65535;
}

}  // namespace

std::expected<integrations::Endpoints, std::string> endpoints_at(std::string_view address) {
    auto refused = [&] {
        return std::unexpected(
            fmt::format("{} \"{}\" is refused: it must be http://127.0.0.1:<port> or "
                        "http://[::1]:<port>, with no path",
                        services_address_option, address));
    };
    std::string_view rest = address;
    bool loopback = false;
    for (std::string_view host : {"http://127.0.0.1:", "http://[::1]:"})
        if (rest.starts_with(host)) {
            rest.remove_prefix(host.size());
            loopback = true;
            break;
        }
    if (!loopback || !is_port(rest))
        return refused();
    integrations::Endpoints where;
    // The full address is used, not the shortened rest, so scheme and host are kept.
    const std::string base(address);
    where.calcom = where.notion = where.resend = where.vercel = where.stripe = where.github = base;
    return where;
}

std::expected<std::optional<integrations::Endpoints>, std::string> services_endpoints(
    const std::vector<std::string>& args, bool accepted) {
    std::optional<std::string_view> value;
    const std::string prefix = std::string(services_address_option) + "=";
    // Starts at 1 because the first argument is the program's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Both "--option=value" and "--option value" are taken; the second form also steps over
        // the value. With nothing after the option the value is empty, which endpoints_at refuses.
        std::optional<std::string_view> found;
        if (arg.starts_with(prefix))
            found = arg.substr(prefix.size());
        else if (arg == services_address_option)
            found = i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view();
        if (!found)
            continue;
        // A repeat is an error even when both values agree, so neither silently wins.
        if (value)
            return std::unexpected(fmt::format("{} is given more than once", services_address_option));
        value = found;
    }
    if (!value)
        return std::nullopt;
    // Comes after the absence check, so a build that does not take the option still starts
    // normally without it.
    if (!accepted)
        return std::unexpected(
            fmt::format("{} is only accepted by a build made with its tests", services_address_option));
    auto where = endpoints_at(*value);
    if (!where)
        return std::unexpected(where.error());
    return std::optional<integrations::Endpoints>(std::move(*where));
}

}  // namespace pimu::app
