// A loopback stand-in for an outside HTTP service: answers each request target ("/path?query") with
// the status and body scripted for it (404 with an empty body for any other), and records every
// request byte for byte. The script may change while the server runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.hpp"

namespace pimu::test {

// GitHub's GraphQL answer to the pulse query for user "octo": no pull requests, nothing to review,
// and one repository, "me/app", whose default branch "main" has its checks in `state` ("PENDING",
// "SUCCESS", "FAILURE" …).
inline std::string github_pulse_answer(std::string_view state) {
    return std::string(R"({"data":{"viewer":{"login":"octo","pullRequests":{"nodes":[]},"repositories":{"nodes":[)"
                       R"({"nameWithOwner":"me/app","url":"https://github.com/me/app","isArchived":false,)"
                       R"("defaultBranchRef":{"name":"main","target":{"oid":"m1","statusCheckRollup":{"state":")") +
           std::string(state) + R"("}}}}]}},"reviewRequested":{"nodes":[]}}})";
}

class ServiceStandIn {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::string> header_lines;
        // The Content-Length sent instead of the body's own: a longer one and the connection's
        // close cut the body short.
        std::optional<std::uint64_t> announced;
    };

    ServiceStandIn();

    void script(std::string target, Reply reply);
    void script(std::string target, int status, std::string body) {
        script(std::move(target), {status, std::move(body), {}});
    }
    void clear_script();

    // "http://127.0.0.1:<port>" with no trailing "/".
    [[nodiscard]] std::string base() const;
    // Every request read, raw; and their request targets in order.
    [[nodiscard]] std::vector<std::string> requests() const { return m_server.requests(); }
    [[nodiscard]] std::vector<std::string> targets() const;
    // The Host header value this stand-in receives.
    [[nodiscard]] std::string host() const;

private:
    Reply reply_for(const std::string& target);

    std::mutex m_mutex;
    std::map<std::string, Reply> m_script;
    LoopbackServer m_server;
};

}  // namespace pimu::test
