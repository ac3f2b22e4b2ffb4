// An in-memory internal secret store for the phone link's tests: reads of the names in `unreadable`
// fail, and every write fails while `refuse_writes` is set.
#pragma once

#include <map>
#include <set>
#include <string>

#include "phone_link/identity.hpp"

namespace pimu::test {

struct SecretMap {
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> unreadable;
    bool refuse_writes = false;

    phone_link::SecretStore store() {
        return {
            [this](std::string_view name) -> std::expected<std::optional<std::string>, std::string> {
                if (unreadable.contains(name))
                    return std::unexpected("the keyring did not answer");
                auto it = values.find(name);
                return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            [this](std::string_view name, std::string_view value) -> std::expected<void, std::string> {
                if (refuse_writes)
                    return std::unexpected("the keyring is locked");
                if (value.empty())
                    values.erase(std::string(name));
                else
                    values[std::string(name)] = value;
                return {};
            },
        };
    }
};

}  // namespace pimu::test
