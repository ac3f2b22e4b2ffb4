// What sox says of a recording: its "stat" report and the figures in it, and how long the sound in
// it lasts without the silence around it.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/program.hpp"

namespace pimu::test {

// Runs sox (argv starts with "sox") and answers what it printed; its "stat" report goes to standard
// error.
inline std::string sox_report(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" 2>&1", "sox"});
    return run_tool(argv);
}

// A number that sox prints after `label` in its report; -1 when it is not there.
inline double sox_figure(const std::string& report, const std::string& label) {
    std::smatch m;
    if (std::regex_search(report, m, std::regex(label + R"(:\s*(-?[0-9]+(\.[0-9]+)?))")))
        return std::stod(m[1]);
    return -1;
}

// The loudest sample of a recording, 0 to 1.
inline double peak_amplitude(const std::filesystem::path& wav) {
    return sox_figure(sox_report({"sox", wav.string(), "-n", "stat"}), "Maximum amplitude");
}

// Seconds of sound in a recording: the part between the first and the last moment above 1 % of
// full scale.
inline double voiced_seconds(const std::filesystem::path& wav) {
    auto report = sox_report({"sox", wav.string(), "-n", "silence", "1", "0.02", "1%", "reverse", "silence", "1",
                              "0.02", "1%", "reverse", "stat"});
    return sox_figure(report, "Length \\(seconds\\)");
}

}  // namespace pimu::test
