// Reading a command line as bash runs it: words after quote removal, redirections, separators and
// pipelines, substitutions as commands of their own, here-documents, functions, the working folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/shell_reading.hpp"

namespace pimu::agent::shell {
namespace {

const Places kPlaces{"/home/ann", "/home/ann"};

// One command as "[word,word <op target]sep".
std::string show(const Command& c) {
    // Leading assignments are kept apart from the words, so they are put first here, as they stand
    // in the text.
    std::vector<std::string> parts = c.assignments;
    for (const auto& w : c.words)
        parts.push_back(w.text);
    std::string out = "[";
    for (std::size_t k = 0; k < parts.size(); ++k)
        out += (k ? "," : "") + parts[k];
    // Redirections come last wherever they were written: "sudo>/dev/null id 2>&1" shows as
    // "[sudo,id >/dev/null >&1]". The descriptor number in front, here the 2, is not shown.
    for (const auto& r : c.redirects)
        out += " " + r.op + r.target.text;
    return out + "]" + c.separator;
}

std::string show(const Reading& r) {
    std::string out;
    for (const auto& c : r.commands)
        out += show(c);
    return out;
}

TEST(ShellReading, WordsAsTheProgramReceivesThem) {
    struct Case {
        std::string text, reading;
    };
    // An unset variable stays as written ($NOPE), unless it has a default, which is expanded in
    // turn: ${NOPE:-$HOME/d} gives /home/ann/d. An assignment standing alone is a command without
    // words, and later commands see its value. A \0 inside $'...' ends that quoted part, so a\0b
    // leaves a.
    for (const auto& c : std::vector<Case>{
             {"", ""},
             {"  ls   -la\t~ ", "[ls,-la,/home/ann]"},
             {"\\rm -rf ~", "[rm,-rf,/home/ann]"},
             {"\"rm\" -rf '~'", "[rm,-rf,~]"},
             {"r\\m 'a b'\"c d\"e", "[rm,a bc de]"},
             {"echo \"a\\\"b\\$c\\x\"", "[echo,a\"b$c\\x]"},
             {"echo $'\\x72m\\t\\101\\u00e9'", "[echo,rm\tAé]"},
             {"echo $'a\\0b' c", "[echo,a,c]"},
             {"echo ~/x ~+ ~alice/y ~root a~ \"~\"", "[echo,/home/ann/x,/home/ann,/home/alice/y,/root,a~,~]"},
             {"echo $HOME ${HOME}/x \"$PWD\" $NOPE ${NOPE:-$HOME/d} ${HOME:-z}",
              "[echo,/home/ann,/home/ann/x,/home/ann,$NOPE,/home/ann/d,/home/ann]"},
             {"X=~/a Y=1 env", "[X=/home/ann/a,Y=1,env]"},
             {"X=/tmp/q; rm -rf $X", "[X=/tmp/q];[rm,-rf,/tmp/q]"},
             {"echo one\\\ntwo", "[echo,onetwo]"},
             {"echo 'unterminated", "[echo,unterminated]"},
             {"ls # rm -rf ~", "[ls]"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(show(read_commands(c.text, kPlaces)), c.reading);
    }
}

TEST(ShellReading, SeparatorsRedirectionsAndPipelines) {
    struct Case {
        std::string text, reading;
    };
    // A newline shows as ";", and shell keywords, braces and parentheses are not words of any
    // command. In "(cd /tmp; ls) | wc" the ls shows ";" rather than "|", so the link to wc can't
    // be seen in this form; pipeline and stage carry it, as checked below.
    for (const auto& c : std::vector<Case>{
             {"a;b&&c||d&e\nf", "[a];[b]&&[c]||[d]&[e];[f]"},
             {"a|b|&c", "[a]|[b]|&[c]"},
             {"rm -rf ~>/dev/null", "[rm,-rf,/home/ann >/dev/null]"},
             {"sudo>/dev/null id 2>&1", "[sudo,id >/dev/null >&1]"},
             {"cat <in >>out 2>|x &>y &>>z 3<>w", "[cat <in >>out >|x &>y &>>z <>w]"},
             {">/dev/sda", "[ >/dev/sda]"},
             {"cat <<< \"$HOME\"", "[cat <<</home/ann]"},
             {"dd of=\"/dev/sda\"", "[dd,of=/dev/sda]"},
             {"(cd /tmp; ls) | wc", "[cd,/tmp];[ls];[wc]"},
             {"{ a; b; }", "[a];[b];"},
             {"if true; then rm x; fi", "[true];[rm,x];"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(show(read_commands(c.text, kPlaces)), c.reading);
    }
    // a, b and c share one pipeline with stages 0, 1 and 2. The ";" starts another pipeline, where
    // d counts from 0 again.
    auto r = read_commands("a | b |& c; d", kPlaces);
    ASSERT_EQ(r.commands.size(), 4u);
    EXPECT_EQ(r.commands[0].pipeline, r.commands[2].pipeline);
    EXPECT_EQ(r.commands[2].stage, 2u);
    EXPECT_NE(r.commands[3].pipeline, r.commands[0].pipeline);
    EXPECT_EQ(r.commands[3].stage, 0u);
    // A group feeding a pipeline joins it.
    r = read_commands("( curl x ) | sh", kPlaces);
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[0].pipeline, r.commands[1].pipeline);
    // Only the order of the stages is fixed here, not their values.
    EXPECT_LT(r.commands[0].stage, r.commands[1].stage);
}

TEST(ShellReading, SubstitutionsAreCommandsOfTheirOwn) {
    // Substituted commands are listed before the command that holds them, in reading order, so
    // wget, id, curl and tee take 0 to 3 and sh comes last at 4.
    auto r = read_commands("sh -c \"$(wget -qO- x)\" `id` <(curl y) >(tee z)", kPlaces);
    ASSERT_EQ(r.commands.size(), 5u);
    EXPECT_EQ(show(r.commands[0]), "[wget,-qO-,x]");
    EXPECT_EQ(show(r.commands[1]), "[id]");
    EXPECT_EQ(show(r.commands[2]), "[curl,y]");
    EXPECT_EQ(show(r.commands[3]), "[tee,z]");
    const Command& host = r.commands[4];
    ASSERT_EQ(host.words.size(), 6u);
    // The word keeps the substitution as written, because its output isn't known; nested holds
    // indexes into r.commands that lead to what it runs.
    EXPECT_EQ(host.words[2].text, "$(wget -qO- x)");
    EXPECT_EQ(host.words[2].nested, std::vector<std::size_t>{0});
    EXPECT_EQ(host.words[3].nested, std::vector<std::size_t>{1});
    EXPECT_EQ(host.words[4].nested, std::vector<std::size_t>{2});
    EXPECT_EQ(host.words[5].nested, std::vector<std::size_t>{3});
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_TRUE(r.commands[k].nested);
    EXPECT_FALSE(host.nested);

    // Nested inside nested; the outer word knows both.
    r = read_commands("echo $(a $(b))", kPlaces);
    ASSERT_EQ(r.commands.size(), 3u);
    // The innermost command is listed first: b is 0, a is 1 and echo is 2.
    EXPECT_EQ(r.commands[2].words[1].nested, (std::vector<std::size_t>{0, 1}));
    // $(( )) is arithmetic, not a command.
    EXPECT_EQ(show(read_commands("echo $((1+(2)))", kPlaces)), "[echo,$((1+(2)))]");
}

TEST(ShellReading, HereDocumentsAndFunctions) {
    // With a bare delimiter the body is expanded, and it keeps its last newline. Reading goes on
    // after the EOF line, so ls is a command and not part of the body.
    auto r = read_commands("bash <<EOF\nrm -rf $HOME\nEOF\nls", kPlaces);
    ASSERT_EQ(r.commands.size(), 2u);
    ASSERT_EQ(r.commands[0].redirects.size(), 1u);
    EXPECT_EQ(r.commands[0].redirects[0].target.text, "rm -rf /home/ann\n");
    EXPECT_EQ(show(r.commands[1]), "[ls]");
    // Quoting the delimiter keeps $HOME as it is, and <<- drops leading tabs from the body and
    // from the closing line.
    r = read_commands("cat <<-'E'\n\t$HOME\n\tE\n", kPlaces);
    EXPECT_EQ(r.commands[0].redirects[0].target.text, "$HOME\n");

    // Commands in a body are listed once, where the function is defined, and marked with its name.
    // The later call adds only itself, with an empty function, which makes three.
    r = read_commands("f(){ f|f& };f", kPlaces);
    ASSERT_EQ(r.commands.size(), 3u);
    EXPECT_EQ(r.commands[0].function, "f");
    EXPECT_EQ(r.commands[0].separator, "|");
    EXPECT_EQ(r.commands[1].function, "f");
    EXPECT_EQ(r.commands[1].separator, "&");
    EXPECT_EQ(r.commands[2].function, "");
    r = read_commands("function g { echo; }\ng", kPlaces);
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[0].function, "g");
    EXPECT_EQ(r.commands[1].function, "");
}

TEST(ShellReading, WorkingFolderFollowsCd) {
    // cwd is the folder a command starts in, so each cd still shows the old one and the next
    // command the new one. The cd inside parentheses ends with them, which puts v back in
    // /home/ann. After "cd -" the folder is unknown and cwd is empty.
    auto r = read_commands("cd /tmp/a && x; cd ..; y; cd; z; (cd /etc; w); v; cd -; u; echo $PWD ~+", kPlaces);
    std::vector<std::string> cwds;
    for (const auto& c : r.commands)
        cwds.push_back(c.words.empty() ? "" : c.words[0].text + "@" + c.cwd);
    EXPECT_EQ(cwds,
              (std::vector<std::string>{"cd@/home/ann", "x@/tmp/a", "cd@/tmp/a", "y@/tmp", "cd@/tmp", "z@/home/ann",
                                        "cd@/home/ann", "w@/etc", "v@/home/ann", "cd@/home/ann", "u@", "echo@"}));
    // An unknown folder leaves $PWD and ~+ as written.
    EXPECT_EQ(show(r.commands.back()), "[echo,$PWD,~+]");
}

TEST(ShellReading, DeepNestingStopsAndSaysSo) {
    std::string deep;
    for (int k = 0; k < 200; ++k)
        deep += "$(";
    deep += "rm";
    for (int k = 0; k < 200; ++k)
        deep += ")";
    // 200 levels are past the limit, while the two levels below must still be read in full.
    auto r = read_commands("echo " + deep, kPlaces);
    EXPECT_TRUE(r.too_deep);
    EXPECT_FALSE(read_commands("echo $($(id))", kPlaces).too_deep);
    // So does a text of more commands than the limit, without reading the rest.
    std::string many;
    for (std::size_t k = 0; k < max_commands + 10; ++k)
        many += "a;";
    r = read_commands(many, kPlaces);
    EXPECT_TRUE(r.too_deep);
    // The list may go one command past the limit before reading stops.
    EXPECT_LE(r.commands.size(), max_commands + 1);
}

TEST(ShellReading, NormalPaths) {
    // Empty and "." parts are dropped and ".." removes the part before it, but never goes above
    // "/". A relative path is joined to the second argument, and an empty one gives that folder
    // without its final slash.
    EXPECT_EQ(normal_path("/a//b/./c/../", "/x"), "/a/b");
    EXPECT_EQ(normal_path("b/..//c", "/x/y"), "/x/y/c");
    EXPECT_EQ(normal_path("../../..", "/x"), "/");
    EXPECT_EQ(normal_path("", "/x/"), "/x");
}

}  // namespace
}  // namespace pimu::agent::shell
