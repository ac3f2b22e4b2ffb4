#include "support/pulse_server.hpp"

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/procs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;

namespace pimu::test {

std::string run_checked(const std::string& program, std::vector<std::string> args) {
    auto r = procs::run_with_timeout({program, std::move(args), std::nullopt, {}}, std::chrono::seconds(60), 65536);
    auto* done = std::get_if<procs::Finished>(&r);
    EXPECT_TRUE(done && done->status.success()) << program << ": " << (done ? done->err : "did not run");
    return done ? done->out : std::string();
}

PulseServer::PulseServer(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir / "run");
    std::string socket = (dir / "native").string();
    // The speakers never rewind. An idle null sink has rendered up to 2 s ahead, and a recorder that
    // starts on its monitor then gets nothing until that block has played out; with rewinds, what a
    // stream plays meanwhile never reaches the recording (a tone played 0.2-1.4 s after the recorder
    // started was cut or missing in 6 of 8 tries). Without them a recording begins at once. The other
    // two keep theirs: without rewinds, a microphone listening to their monitor that asked for 90 ms
    // blocks was handed 50 ms ones.
    write_text(dir / "test.pa", "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket +
                                    "\nload-module module-null-sink sink_name=speakers norewinds=1"
                                    "\nload-module module-null-sink sink_name=room"
                                    "\nload-module module-null-sink sink_name=mic_feed"
                                    "\nset-default-sink speakers\n");
    std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                    "PATH=/usr/bin:/bin"};
    auto child = procs::Child::start({"pulseaudio",
                                      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                       "--disable-shm=yes", "-F", (dir / "test.pa").string()},
                                      env,
                                      dir},
                                     {});
    if (!child)
        throw std::runtime_error(child.error());
    m_child = *child;
    m_env.set("PULSE_SERVER", "unix:" + socket);
    bool up = wait_until(
        [&] {
            auto r = procs::run_with_timeout({"pactl", {"info"}, {}, {}}, std::chrono::seconds(10), 4096);
            auto* done = std::get_if<procs::Finished>(&r);
            return done && done->status.success();
        },
        std::chrono::seconds(30));
    if (!up)
        throw std::runtime_error("the test's sound server did not start");
}

PulseServer::~PulseServer() = default;

std::string PulseServer::pactl(std::vector<std::string> args) {
    return run_checked("pactl", std::move(args));
}

std::string PulseServer::load_microphone(const std::string& name, const std::string& sink) {
    std::string id =
        pactl({"load-module", "module-virtual-source", "source_name=" + name, "master=" + sink + ".monitor"});
    return id.substr(0, id.find_first_of("\r\n"));
}

int PulseServer::speakers_volume() {
    std::smatch m;
    std::string out = pactl({"get-sink-volume", "speakers"});
    if (!std::regex_search(out, m, std::regex(R"((\d+)%)")))
        return -1;
    return std::stoi(m[1]);
}

int PulseServer::speakers_streams(const std::string& application) {
    auto sinks = nlohmann::json::parse(pactl({"-f", "json", "list", "sinks"}), nullptr, false);
    auto inputs = nlohmann::json::parse(pactl({"-f", "json", "list", "sink-inputs"}), nullptr, false);
    if (!sinks.is_array() || !inputs.is_array())
        return -1;
    nlohmann::json speakers;
    for (const auto& sink : sinks)
        if (sink.value("name", "") == "speakers")
            speakers = sink["index"];
    int n = 0;
    for (const auto& input : inputs)
        if (input.value("sink", nlohmann::json()) == speakers &&
            input["properties"].value("application.name", "") == application)
            ++n;
    return n;
}

}  // namespace pimu::test
