/*
 * Builds an isolated network in which a D-Bus system bus and avahi-daemon run for one test. The
 * order matters: enter moves the process into its namespaces, the constructor writes both
 * configurations, start_bus comes before start_daemon because the daemon connects to the bus, and
 * give_peer_end hands over the far end of the veth pair. Both programs log into m_dir, and the
 * daemon's log is also how its readiness is detected.
 */
#include "support/mdns_network.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pimu::test {

namespace {

using namespace std::chrono_literals;
// Bounds each of the two startup waits; when it runs out, the start method returns false.
constexpr auto k_limit = 60s;

// Anyone may own and call anything: the bus exists for this test alone.
constexpr const char* k_bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

// The daemon's own name differs from any the tests announce; it works on the veth end only.
constexpr const char* k_daemon_config = R"([server]
host-name=pimu-test-desk
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

// True only for exit status 0. The command's output is discarded, so callers report failures in
// their own words.
bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// An empty result means success. The root and tool checks come first, so failing them leaves the
// process where it was; a later failure leaves it in the new namespaces.
std::optional<std::string> MdnsNetwork::enter() {
    if (::geteuid() != 0)
        return "namespaces and avahi-daemon's private run folder need root";
    for (const char* tool : {"avahi-daemon", "dbus-daemon", "ip"})
        if (!on_path(tool))
            return std::string(tool) + " is not installed";
    // unshare moves only the calling thread; threads and programs started afterwards inherit the
    // namespaces.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return "no network and mount namespace of our own here";
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return "cannot make a private /run";
    // The fresh tmpfs hides the former /run, so the folders both programs expect must be made
    // again.
    std::filesystem::create_directories("/run/dbus");
    std::filesystem::create_directories("/run/avahi-daemon");
    if (!sh("ip link set lo up") || !sh("ip link add veth0 type veth peer name veth1") ||
        !sh(std::string("ip addr add ") + desktop_address + "/24 dev veth0") || !sh("ip link set veth0 up"))
        return "cannot make the veth pair";
    return std::nullopt;
}

MdnsNetwork::MdnsNetwork(std::filesystem::path dir) : m_dir(std::move(dir)) {
    write_text(m_dir / "bus.conf", k_bus_config);
    write_text(m_dir / "avahi-daemon.conf", k_daemon_config);
}

MdnsNetwork::~MdnsNetwork() {
    // The daemon is a client of the bus, so it ends first.
    stop_daemon();
    m_bus.reset();
}

bool MdnsNetwork::start_bus() {
    m_bus = std::make_unique<Program>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (m_dir / "bus.conf").string(), "--nofork",
                                 "--nopidfile"},
        m_dir / "bus.log");
    return wait_until([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); }, k_limit);
}

bool MdnsNetwork::start_daemon() {
    // A log left by an earlier start already holds the awaited line and would end the wait below
    // at once.
    std::filesystem::remove(m_dir / "avahi.log");
    // Call stop_daemon before starting again: the assignment creates the new Program before it
    // destroys the old one.
    m_daemon = std::make_unique<Program>(
        std::vector<std::string>{"avahi-daemon", "-f", (m_dir / "avahi-daemon.conf").string(), "--no-drop-root",
                                 "--no-chroot", "--no-rlimits", "--no-proc-title"},
        m_dir / "avahi.log");
    return wait_until([this] { return daemon_output().find("Server startup complete") != std::string::npos; }, k_limit);
}

void MdnsNetwork::stop_daemon() {
    if (m_daemon)
        m_daemon->end();
    m_daemon.reset();
}

std::string MdnsNetwork::daemon_output() const {
    return read_text(m_dir / "avahi.log");
}

// Works once, since veth1 leaves this namespace with the move. The peer must already be in its own
// namespace.
bool MdnsNetwork::give_peer_end(pid_t pid) {
    return sh("ip link set veth1 netns " + std::to_string(pid));
}

}  // namespace pimu::test
