// A private local network for the mDNS tests. The test process moves into a network and mount
// namespace of its own, where a system bus and avahi-daemon of the test's own run (their /run
// folders are a private tmpfs) on one end of a veth pair; the other end goes to a second network
// namespace, where a peer browses as a phone on the same network would. Nothing leaves the
// namespaces, and tests running side by side never meet.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/program.hpp"

namespace pimu::test {

class MdnsNetwork {
public:
    // The desktop's address on the veth pair, and the peer's.
    static constexpr const char* desktop_address = "10.77.0.1";
    static constexpr const char* peer_address = "10.77.0.2";

    // Moves the calling process into its namespaces and makes the veth pair; why it cannot (not
    // root, no namespaces, a tool missing) otherwise. Call it before any thread starts.
    static std::optional<std::string> enter();

    // Writes the bus's and the daemon's configuration into `dir`.
    explicit MdnsNetwork(std::filesystem::path dir);
    ~MdnsNetwork();
    MdnsNetwork(const MdnsNetwork&) = delete;
    MdnsNetwork& operator=(const MdnsNetwork&) = delete;

    // Starts the system bus and waits for its socket.
    bool start_bus();
    // Starts avahi-daemon and waits until it has announced its own name.
    bool start_daemon();
    // Ends avahi-daemon (SIGTERM) and waits for its end.
    void stop_daemon();
    [[nodiscard]] std::string daemon_output() const;

    // Hands the veth pair's other end to the namespace of process `pid` (a peer that made one).
    bool give_peer_end(pid_t pid);

private:
    std::filesystem::path m_dir;
    std::unique_ptr<Program> m_bus, m_daemon;
};

}  // namespace pimu::test
