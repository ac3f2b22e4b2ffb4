// An in-memory internal secret store for the phone link's tests, with a switch that makes every
// write fail.
#pragma once

#include <map>
#include <string>

#include "phone_link/identity.hpp"

namespace pimu::test {

struct SecretMap {
    std::map<std::string, std::string, std::less<>> values;
    bool refuse_writes = false;

    phone_link::SecretStore store() {
        return {
            [this](std::string_view name) -> std::optional<std::string> {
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
