// A PulseAudio server of the test's own, reached through PULSE_SERVER by this process and every
// child it starts while the object lives: a null sink "speakers" as the default output, a null sink
// "mic_feed" that virtual microphones listen to (what is played into it is what they hear) and a
// null sink "room" for a silent one. Ended with the object, even when the test failed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/env_scope.hpp"

namespace pimu::procs {
class Child;
}

namespace pimu::test {

class PulseServer {
public:
    // Throws when the server does not come up.
    explicit PulseServer(const std::filesystem::path& dir);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // pactl's output; a failure is a test failure.
    std::string pactl(std::vector<std::string> args);
    // A virtual microphone that hears what is played into `sink`; its module id.
    std::string load_microphone(const std::string& name, const std::string& sink);
    // The speakers' volume in percent, as the sound server reports it; -1 when unreadable.
    int speakers_volume();
    // How many streams of that application (its "application.name") play into the speakers now;
    // -1 when unreadable.
    int speakers_streams(const std::string& application);

private:
    std::filesystem::path m_dir;
    EnvScope m_env;
    std::shared_ptr<procs::Child> m_child;  // killed and reaped with the server
};

// Runs a program for at most a minute; its standard output. A failure to run it or a non-zero exit
// is a test failure.
std::string run_checked(const std::string& program, std::vector<std::string> args);

}  // namespace pimu::test
