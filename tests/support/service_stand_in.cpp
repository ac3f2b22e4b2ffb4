/*
 * Serves scripted HTTP replies on the loopback interface. For each connection the handler cuts the
 * target out of the raw request, looks its reply up and writes status line, headers and body in
 * one go. The script is shared between that handler and the test, so both sides reach it under the
 * mutex.
 */
#include "support/service_stand_in.hpp"

#include <fmt/format.h>

namespace pimu::test {

namespace {

// The request target of a raw request: the second word of its first line.
std::string target_of(const std::string& raw) {
    const auto first = raw.find(' ');
    if (first == std::string::npos)
        return {};
    const auto second = raw.find(' ', first + 1);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so 4 characters from 4 on give "/a?b".
    // Without a second space the rest of the text is taken.
    return raw.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

ServiceStandIn::ServiceStandIn()
    : m_server([this](LoopbackServer::Connection& c) {
          const std::string raw = c.read_request();
          if (raw.empty())
              return;
          const Reply r = reply_for(target_of(raw));
          std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", r.status,
                                         r.announced.value_or(r.body.size()));
          for (const auto& line : r.header_lines)
              head += line + "\r\n";
          c.write(head + "\r\n" + r.body);
      }) {}

void ServiceStandIn::script(std::string target, Reply reply) {
    std::lock_guard lock(m_mutex);
    // Scripting a target again replaces its earlier reply.
    m_script[std::move(target)] = std::move(reply);
}

void ServiceStandIn::clear_script() {
    std::lock_guard lock(m_mutex);
    m_script.clear();
}

std::string ServiceStandIn::base() const {
    return fmt::format("http://127.0.0.1:{}", m_server.port());
}

std::string ServiceStandIn::host() const {
    return fmt::format("127.0.0.1:{}", m_server.port());
}

std::vector<std::string> ServiceStandIn::targets() const {
    std::vector<std::string> out;
    for (const auto& raw : m_server.requests())
        out.push_back(target_of(raw));
    return out;
}

ServiceStandIn::Reply ServiceStandIn::reply_for(const std::string& target) {
    std::lock_guard lock(m_mutex);
    auto it = m_script.find(target);
    if (it == m_script.end())
        return {404, "", {}};
    // Returned as a copy, so the handler can write it after the lock is gone while the test
    // changes the script.
    return it->second;
}

}  // namespace pimu::test
