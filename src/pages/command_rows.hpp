// The words the command rows are written in: where a body runs, its window guard, how the pages call
// it, the page values' shapes and the areas that own the bodies. Each subsystem writes its own rows
// with them (<subsystem>/command_rows.cpp); app/command_table.cpp joins them into the one table.
#pragma once

#include <string_view>
#include <vector>

#include "pages/commands.hpp"

namespace pimu::commands::rows {

// Dispatch runs such a row inline when the call is already on the main thread, and posts it there
// otherwise.
inline constexpr RunsOn M = RunsOn::Main;
// Such a row goes to the blocking pool even when the call arrives on the main thread, so its body
// must not assume that thread.
inline constexpr RunsOn T = RunsOn::Task;
// No window check. The two guards below each accept exactly one label, "settings" or "island".
inline constexpr Guard any = Guard::None;
inline constexpr Guard settings_only = Guard::Settings;
inline constexpr Guard island_only = Guard::Island;
inline constexpr PageCall soft = PageCall::Soft;
inline constexpr PageCall strict = PageCall::Strict;

inline Arg text(std::string_view key) {
    return {key, Type::Text};
}
inline Arg boolean(std::string_view key) {
    return {key, Type::Boolean};
}
inline Arg number(std::string_view key) {
    return {key, Type::Number};
}
// Stricter than number: a value with a fraction part, even 2.0, is refused, and so is one beyond
// the signed 64-bit range.
inline Arg integer(std::string_view key) {
    return {key, Type::Integer};
}
inline Arg text_list(std::string_view key) {
    return {key, Type::TextList};
}
inline Arg object(std::string_view key) {
    return {key, Type::Object};
}
// `name` selects the registered reader that converts the value; the false before it is the
// optional flag.
inline Arg record(std::string_view key, std::string_view name) {
    return {key, Type::Record, false, name};
}
// The one reader named here is applied to each element in turn.
inline Arg record_list(std::string_view key, std::string_view name) {
    return {key, Type::RecordList, false, name};
}
// Wraps another helper, as in optional(text("title")). An absent key or a null then counts as not
// given, and Call::has returns false.
inline Arg optional(Arg a) {
    a.optional = true;
    return a;
}

using S = std::vector<std::string_view>;
using A = std::vector<Arg>;

namespace area {
// Naming an area through a constant turns a misspelling into a compile error.
inline constexpr std::string_view core = "core commands";
inline constexpr std::string_view secrets = "secret store";
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view approvals = "approvals";
inline constexpr std::string_view recap = "recap";
inline constexpr std::string_view windows = "native windows";
inline constexpr std::string_view hooks = "claude code hooks";
inline constexpr std::string_view agent_hooks = "agent hooks";
inline constexpr std::string_view island = "island";
inline constexpr std::string_view opening = "opening sessions";
inline constexpr std::string_view codex_plan = "codex plan";
inline constexpr std::string_view chat = "chat";
inline constexpr std::string_view chat_turn = "chat turn";
inline constexpr std::string_view files = "dropped files";
inline constexpr std::string_view local_chat = "local models";
inline constexpr std::string_view models = "model lists";
inline constexpr std::string_view claude_code = "claude code";
inline constexpr std::string_view agent = "computer-use agent";
inline constexpr std::string_view voice = "voice";
inline constexpr std::string_view phone = "phone link";
inline constexpr std::string_view integrations = "integrations";
inline constexpr std::string_view pet = "desktop pet";
}  // namespace area

}  // namespace pimu::commands::rows
