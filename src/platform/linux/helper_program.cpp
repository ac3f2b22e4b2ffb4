/*
 * Runs an external program to its end and folds each outcome, whether a failed start, a timeout or
 * an exit, into one Helper whose `ok` the caller checks first.
 */
#include "platform/linux/helper_program.hpp"

#include <fmt/format.h>

#include "core/procs.hpp"
#include "core/text.hpp"

namespace pimu::platform::linux_desktop {

Helper run_helper(const std::vector<std::string>& argv, std::chrono::seconds limit, HelperOutput output,
                  std::size_t cap) {
    // argv must hold at least the program name, since front() and begin() + 1 are undefined on an
    // empty vector.
    procs::Command command{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
    auto outcome = procs::run_with_timeout(command, limit, cap);
    if (auto* failed = std::get_if<procs::StartFailed>(&outcome))
        return {false, {}, failed->error};
    if (std::holds_alternative<procs::TimedOut>(outcome))
        return {false, {}, fmt::format("{} took too long to answer.", argv.front())};
    auto& done = std::get<procs::Finished>(outcome);
    std::string out =
        output == HelperOutput::Bytes ? std::move(done.out) : text::trim_lossy(text::lossy_utf8(done.out));
    if (done.status.success())
        return {true, std::move(out), {}};
    std::string err = text::trim_lossy(text::lossy_utf8(done.err));
    // With no newline, find gives npos and substr keeps the whole text; "a\nb" becomes "a".
    err = err.substr(0, err.find('\n'));
    return {false, std::move(out), err.empty() ? fmt::format("{} failed.", argv.front()) : err};
}

}  // namespace pimu::platform::linux_desktop
