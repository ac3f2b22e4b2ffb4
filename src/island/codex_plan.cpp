/*
 * Asks a locally installed Codex for the account's rate limits and answers with them as JSON. A
 * read starts the program as a child, writes all requests at once, picks the matching reply out of
 * its output lines and then ends the child whatever happened. An atomic flag admits one read at a
 * time, and a failed read is reported as null, not as an error. The second half finds the program
 * by gathering candidates in order of preference, with Node versions sorted newest first.
 */
#include "island/codex_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <variant>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/flags.hpp"
#include "core/json.hpp"
#include "core/line_reader.hpp"
#include "core/procs.hpp"
#include "core/text.hpp"
#include "island/agents.hpp"

namespace fs = std::filesystem;

namespace pimu::codex_plan {

// One JSON message per line, so each needs its line feed. The second message has no id and expects
// no reply; the id 2 of the third is what read_rate_limits() looks for, so the two must change
// together.
const std::string_view REQUEST =
    "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"pimu\",\"version\":\"1\"}}}\n"
    "{\"method\":\"initialized\"}\n"
    "{\"id\":2,\"method\":\"account/rateLimits/read\"}\n";

namespace {

// Clears READ_RUNNING when the read that set it ends, on every path.
struct RunningGuard {
    ~RunningGuard() { READ_RUNNING.store(false); }
};

}  // namespace

std::optional<fs::path> command_search_path(std::string_view name) {
    return procs::find_program(name);
}

// Both keys are present in the answer whatever arrives. A payload of null, or one with just
// "rateLimits", gives null for what is missing.
Json usage_from_payload(const Json& payload) {
    Json out = Json::object();
    auto member = [&](const char* key) -> Json {
        if (payload.is_object())
            if (auto it = payload.find(key); it != payload.end())
                return *it;
        return nullptr;
    };
    out["rateLimits"] = member("rateLimits");
    out["rateLimitResetCredits"] = member("rateLimitResetCredits");
    return out;
}

std::optional<Json> read_rate_limits(const Timing& timing) {
    if (PAUSED.load())
        return std::nullopt;
    // The exchange tests and sets the flag in one step, so of two simultaneous callers one goes on
    // and the other returns at once without waiting.
    if (READ_RUNNING.exchange(true))
        return std::nullopt;
    // Must come after the exchange: a caller that was turned away would otherwise clear the flag
    // of the read still running.
    RunningGuard running;

    auto candidates = agents::find_codex_binary();
    if (candidates.empty())
        return std::nullopt;
    const fs::path& program = candidates.front();

    // Puts the program's own folder first in PATH, so that a codex under .nvm/versions/node finds
    // the node installed beside it.
    procs::Command command{
        program.string(), {"app-server"}, procs::environment_with_path_first(program.parent_path()), {}};
    auto started = procs::Child::start(command, {.input = true, .output = true, .error = false});
    if (!started)
        return std::nullopt;
    std::shared_ptr<procs::Child> child = *started;
    if (child->input.get() < 0 || child->output.get() < 0) {
        child->input.reset();
        child->output.reset();
        child->kill_tree();
        child->wait();
        return std::nullopt;
    }

    // The channel is shared between this function and the reader, which takes over the output pipe
    // and is held to the two size limits.
    auto lines = std::make_shared<line_reader::Channel>();
    line_reader::start_line_reader(std::move(child->output), lines, {max_reply_line, max_reply_total});

    std::optional<Json> payload;
    if (procs::write_to_pipe(child->input.get(), REQUEST)) {
        // One deadline covers the whole exchange. Unrelated lines are skipped below but do not
        // extend it.
        auto deadline = std::chrono::steady_clock::now() + timing.reply_wait;
        std::string line;
        while (lines->receive(line, deadline) == line_reader::Channel::Got::Line) {
            auto parsed = json::parse(line);
            if (!parsed || !parsed->is_object())
                continue;
            auto id = parsed->find("id");
            // Passes over the reply to "initialize" and messages without an id. The type is tested
            // first, so a text id is skipped and not converted.
            if (id == parsed->end() || !id->is_number_integer() || id->get<std::int64_t>() != 2)
                continue;
            auto result = parsed->find("result");
            // A reply without "result", such as an error reply, still ends the wait. It becomes a
            // null payload and so an answer with two null members, unlike no reply, which gives
            // nullopt.
            payload = result == parsed->end() ? Json(nullptr) : *result;
            break;
        }
    }
    // Reached after a failed write or a timeout too. The wait comes after the kill, so it does not
    // depend on the child ending by itself.
    child->input.reset();
    lines->leave();
    child->kill_tree();
    child->wait();
    if (!payload)
        return std::nullopt;
    return usage_from_payload(*payload);
}

commands::Result codex_plan_usage(commands::Call&) {
    std::optional<Json> usage;
    try {
        usage = read_rate_limits();
    } catch (...) {
        usage.reset();
    }
    if (!usage)
        return commands::Output::null();
    return commands::Output::json(*usage);
}

}  // namespace pimu::codex_plan

namespace pimu::agents {

namespace {

using Run = std::variant<std::uint64_t, std::string_view>;

// Cuts a name into digit runs and text runs: "v22.10" gives "v", 22, ".", 10. The text runs are
// views into name, which must outlive the result.
std::vector<Run> runs_of(std::string_view name) {
    std::vector<Run> runs;
    std::size_t i = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < name.size()) {
        std::size_t j = i;
        if (digit(name[i])) {
            std::uint64_t value = 0;
            bool saturated = false;
            for (; j < name.size() && digit(name[j]); ++j) {
                std::uint64_t d = static_cast<std::uint64_t>(name[j] - '0');
                // Tests for overflow before multiplying, as value * 10 + d would wrap around. Once
                // saturated, the remaining digits are still consumed and the run counts as the
                // largest number.
                if (!saturated && value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    saturated = true;
                if (!saturated)
                    value = value * 10 + d;
            }
            runs.emplace_back(saturated ? std::numeric_limits<std::uint64_t>::max() : value);
        } else {
            for (; j < name.size() && !digit(name[j]); ++j) {
            }
            runs.emplace_back(name.substr(i, j - i));
        }
        i = j;
    }
    return runs;
}

// Negative, zero or positive as a is below, equal to or above b.
int compare_runs(const Run& a, const Run& b) {
    if (a.index() != b.index())
        return a.index() == 0 ? -1 : 1;  // a number is below a text
    if (a.index() == 0) {
        auto x = std::get<0>(a), y = std::get<0>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    int c = std::get<1>(a).compare(std::get<1>(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

// True when a is the newer name, which sorts newest first. "v22.10.0" beats "v22.9.1" because 10
// and 9 are compared as numbers. If one name begins with all runs of the other, the longer wins;
// equal names give false, as a sort needs.
bool compare_version_names(std::string_view a, std::string_view b) {
    auto ra = runs_of(a), rb = runs_of(b);
    for (std::size_t i = 0; i < ra.size() && i < rb.size(); ++i)
        if (int c = compare_runs(ra[i], rb[i]); c != 0)
            return c > 0;
    return ra.size() > rb.size();
}

std::vector<fs::path> find_codex_binary() {
    std::vector<fs::path> candidates;
    if (auto found = codex_plan::command_search_path("codex"))
        candidates.push_back(*found);
    const fs::path home = home_dir();
    for (const char* rel : {".local/bin/codex", ".npm-global/bin/codex", ".volta/bin/codex", ".bun/bin/codex"})
        candidates.push_back(home / rel);
    candidates.emplace_back("/opt/homebrew/bin/codex");
    candidates.emplace_back("/usr/local/bin/codex");

    std::vector<std::string> versions;
    std::error_code ec;
    // A missing folder sets ec and the loop does not start. An error midway ends it and keeps the
    // names found so far.
    for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (text::valid_utf8(name))
            versions.push_back(std::move(name));
    }
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::string& a, const std::string& b) { return compare_version_names(a, b); });
    for (const auto& v : versions)
        candidates.push_back(home / ".nvm/versions/node" / v / "bin/codex");

    // Filtering last keeps the order of preference, so the front of the list is the best program
    // that exists. The same path may appear twice.
    std::erase_if(candidates, [](const fs::path& p) { return !is_executable_file(p); });
    return candidates;
}

std::optional<fs::path> locate_codex() {
    for (const auto& c : find_codex_binary()) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec))
            return c;
    }
    return std::nullopt;
}

}  // namespace pimu::agents
