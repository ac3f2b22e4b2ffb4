// Faults that need a mount: a small tmpfs standing for a full disk, a file of the system's put
// where a test may replace it. The test's body runs in a child process with a private mount
// namespace, so every mount it makes ends with that child, even when the test fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace pimu::test {

// Whether this process may make a private mount namespace (root, or CAP_SYS_ADMIN).
[[nodiscard]] bool can_mount_privately();

// Runs `body` in a forked child whose mounts are private; the body returns what went wrong (empty
// when all is well). The answer is the body's, or why the child could not run it. The child must
// not rely on threads of the test process: only the forking thread exists there.
[[nodiscard]] std::string in_private_mounts(const std::function<std::string()>& body);

// Inside in_private_mounts: mounts a tmpfs of `bytes` at `dir` (created when missing). Empty on
// success, else the system's reason.
[[nodiscard]] std::string mount_tmpfs(const std::filesystem::path& dir, std::size_t bytes);

}  // namespace pimu::test
