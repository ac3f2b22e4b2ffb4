// The programs a command line runs once wrappers are taken off, and the scripts handed to shells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/shell_calls.hpp"

namespace pimu::agent::shell {
namespace {

// Each program a text runs as "name:arg,arg", commands in reading order.
std::vector<std::string> programs(const std::string& text) {
    std::vector<std::string> out;
    auto reading = read_commands(text, {"/home/ann", "/home/ann"});
    for (const auto& c : reading.commands)
        for (const auto& call : calls_of(c)) {
            std::string s = std::string(call.name()) + ":";
            // The program itself is words[0] and is shown through name(), which drops a folder or
            // a leading "=", so /usr/bin/rm and =rm both show as rm.
            for (std::size_t k = 1; k < call.words.size(); ++k)
                s += (k > 1 ? "," : "") + call.words[k].text;
            out.push_back(s + (call.via_xargs ? " (xargs)" : ""));
        }
    return out;
}

TEST(ShellCalls, WrappersAreTakenOff) {
    struct Case {
        std::string text;
        std::vector<std::string> programs;
    };
    // find stays a call of its own with all its arguments, followed by one call for each -exec or
    // -execdir, cut before the closing ; or +. A bare env starts no program, so its list is empty.
    for (const auto& c : std::vector<Case>{
             {"/usr/bin/rm -rf x", {"rm:-rf,x"}},
             {"=rm x", {"rm:x"}},
             {"env -u A B=1 nice -n 5 nohup /bin/ls -l", {"ls:-l"}},
             {"timeout -s KILL 5 stdbuf -oL tee f", {"tee:f"}},
             {"xargs -0 -n 1 rm -f", {"rm:-f (xargs)"}},
             {"find . -name x -exec rm {} \\; -execdir sudo id +",
              {"find:.,-name,x,-exec,rm,{},;,-execdir,sudo,id,+", "rm:{}", "sudo:id"}},
             {"command -p busybox sh", {"sh:"}},
             {"env", {}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(programs(c.text), c.programs);
    }
}

TEST(ShellCalls, ScriptsHandedToShells) {
    struct Case {
        std::string text;
        std::optional<std::string> script;
    };
    // -c also counts inside joined flags such as -ec, and the word after the script ("name") is
    // not part of it. After script.sh, -c belongs to that file, so no script is found. eval joins
    // its words with one space, and python3 is no shell.
    for (const auto& c : std::vector<Case>{
             {"bash -c 'rm -rf ~'", "rm -rf ~"},
             {"sh -ec \"echo $HOME\" name", "echo /home/ann"},
             {"zsh -o pipefail -lc x", "x"},
             {"eval echo  hi", "echo hi"},
             {"bash script.sh -c x", std::nullopt},
             {"bash <<'E'\nid\nE", "id\n"},
             {"dash <<< 'id'", "id"},
             {"python3 -c 'print(1)'", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        auto reading = read_commands(c.text, {"/home/ann", "/home/ann"});
        // front() on an empty vector is undefined, so the test has to stop here.
        ASSERT_FALSE(reading.commands.empty());
        auto calls = calls_of(reading.commands.front());
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(script_of(calls[0]), c.script);
    }
}

}  // namespace
}  // namespace pimu::agent::shell
