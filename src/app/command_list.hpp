// The command list the pages' bridge is built from, made from the command table. The build writes it
// (the pimu_command_list program, into build/generated/commands.json) before it builds the pages:
// web/build.mjs bundles it into the bridge, and the page tests read the same file. One record per
// row, in table order:
//   {"method":"setSystemLanguages","command":"set_system_languages","keys":["languages"],"call":"soft"}
// "keys" are the page values in declaration order; "call" is "soft" or "strict" (see PageCall).
#pragma once

#include <string>

namespace pimu::commands {

// The list as JSON text: an array with one record a line.
[[nodiscard]] std::string bridge_list_json();

}  // namespace pimu::commands
