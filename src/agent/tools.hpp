// The agent's tools: one fixed table of 43 rows that every model, the MCP server and the executor
// read. Each row has the name the model calls, the description it reads, the JSON Schema of its
// arguments and its approval level. The row order is the order of every tool list a model gets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimu::agent {

using Json = nlohmann::ordered_json;

// The outcome of one tool call: an error mark and one English text written for the model.
struct ToolResult {
    bool error = false;
    std::string text;

    static ToolResult ok(std::string text) { return {false, std::move(text)}; }
    static ToolResult fail(std::string text) { return {true, std::move(text)}; }
    bool operator==(const ToolResult&) const = default;
};

// One argument of a tool, as its schema describes it.
struct ToolArg {
    struct Bounds {
        std::int64_t minimum = 0, maximum = 0;
    };
    std::string_view name;
    std::string_view type;  // "string", "number", "integer" or "boolean"
    bool required = false;
    std::vector<std::string_view> enums = {};
    std::optional<Bounds> bounds = {};
    std::string_view description = {};
};

struct ToolSpec {
    std::string_view name;
    std::string_view description;
    // 0: runs without asking; 1: asks unless answered "always" before; 2: asks every time, marked
    // dangerous, "always" not remembered.
    std::uint8_t level = 1;
    std::vector<ToolArg> args;

    // A new copy of the argument schema on every call: "type", "properties", "required",
    // "additionalProperties" in that order.
    [[nodiscard]] Json schema() const;
};

// The 43 rows in their fixed order; built once, never changed afterwards.
[[nodiscard]] std::span<const ToolSpec> tool_table();
// The row whose name is exactly `name` (byte for byte, no trimming), or null.
[[nodiscard]] const ToolSpec* find_tool(std::string_view name);

// The schema wrapper around a properties object and the required names, in the given order.
[[nodiscard]] Json object_schema(Json properties, std::initializer_list<std::string_view> required);
[[nodiscard]] Json object_schema(Json properties, const std::vector<std::string_view>& required);
// The wrapper with no properties and nothing required.
[[nodiscard]] Json empty_schema();

}  // namespace pimu::agent
