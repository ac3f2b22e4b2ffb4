/*
 * Reads shell text into a flat list of simple commands, noting for each its pipeline, stage,
 * function and folder. Reader::run splits the text at operators, read_word expands words, and
 * finish stores each command and applies what it changes. Substitutions are read by further
 * Readers that share one State, so their commands land in the same list and the word holding them
 * keeps their indices. Folder and variables are tracked in reading order, so a command must be
 * stored before its effects are used for the next. Whatever cannot be resolved stays in the word
 * as it was written, and too_deep marks a reading that was cut short.
 */
#include "agent/shell_reading.hpp"

#include <map>
#include <utility>

namespace pimu::agent::shell {

namespace {

// Substitutions inside substitutions deeper than this are not followed (the reading says so).
constexpr int kMaxDepth = 48;

// These characters end an unquoted word.
bool is_meta(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
           c == '>';
}

bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// NAME=, NAME+= or NAME[...]= at the start of a word.
bool is_assignment(std::string_view w) {
    // For "a[1]+=x" k moves past the name to 1, past the bracket to 4 and past the plus to 5,
    // where the equals sign is found.
    if (w.empty() || !is_name_start(w[0]))
        return false;
    std::size_t k = 1;
    while (k < w.size() && is_name_char(w[k]))
        ++k;
    if (k < w.size() && w[k] == '[') {
        k = w.find(']', k);
        if (k == std::string_view::npos)
            return false;
        ++k;
    }
    if (k < w.size() && w[k] == '+')
        ++k;
    return k < w.size() && w[k] == '=';
}

// U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give
// 0xA9. Values from 0x110000 up append nothing.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    // A digit too large for the base counts as no digit: '8' in base 8 gives -1, which ends an
    // octal escape.
    return v < base ? v : -1;
}

// What the reading of one text shares with the readings of its substitutions.
struct State {
    Reading& out;
    std::string home;
    std::string cwd;  // "" when unknown
    // The transparent comparison lets lookup search with a string_view without building a string.
    std::map<std::string, std::string, std::less<>> vars;
    // Shared by nested readers too, so a pipeline inside a substitution never gets the number of
    // one outside.
    std::size_t next_pipeline = 0;
};

// Reads one text, either as commands (run) or as a body to expand (expand_plain). It only views
// the text, so the caller keeps it alive while the Reader works.
class Reader {
public:
    Reader(std::string_view text, State& st, int depth, bool nested, std::string function)
        : m_s(text), m_st(st), m_depth(depth), m_nested(nested), m_function(std::move(function)) {
        m_pipeline = m_st.next_pipeline++;
    }

    // Reads commands to the end of the text or, for a substitution, to its unmatched ")".
    // Returns the position after what was read.
    std::size_t run(std::size_t from, bool until_paren);
    // Expands $, backticks and backslashes in a here-document body or a ${name:-default}.
    Word expand_plain();

private:
    struct Group {
        char kind;
        // Index of the first command stored after the group opened.
        std::size_t first;
        std::string cwd;
    };
    struct Function {
        std::string name;
        // How many groups were open once the function's body had been opened; close_group uses it
        // to tell when that body ends.
        std::size_t depth;
    };
    struct Heredoc {
        std::string delimiter;
        bool strip_tabs;
        bool expand;
        std::size_t redirect;
        // Stays npos until finish knows where the command will sit in the list.
        std::size_t command = std::string::npos;
    };

    void finish(std::string_view separator);
    void apply_effects(const Command& c);
    void open_group(char kind);
    void close_group(char kind);
    void read_redirect();
    void read_heredocs();
    void skip_arithmetic();
    Word read_word(bool& quoted);
    void read_double(Word& w, char terminator);
    void dollar(Word& w, bool in_double);
    void ansi_c(Word& w);
    void brace_parameter(Word& w);
    void substitution(Word& w, std::size_t open_length);
    void backtick(Word& w);
    void tilde(Word& w);
    std::string lookup(std::string_view name) const;
    std::string current_function() const { return m_functions.empty() ? m_function : m_functions.back().name; }
    // Records indices, not pointers, because the list may reallocate as it grows. In "rm $(ls)" ls
    // is stored at 0 before rm is stored at 1, and the argument of rm gets nested index 0.
    void add_nested(Word& w, std::size_t before) const {
        for (std::size_t k = before; k < m_st.out.commands.size(); ++k)
            w.nested.push_back(k);
    }
    // Reads `text` (not part of m_s) as commands nested in this one.
    void read_nested_text(const std::string& text, Word& w);

    std::string_view m_s;
    std::size_t m_i = 0;
    State& m_st;
    int m_depth;
    bool m_nested;
    std::string m_function;

    Command m_cur;
    std::size_t m_pipeline = 0;
    std::size_t m_stage = 0;
    std::vector<Group> m_groups;
    std::vector<Function> m_functions;
    // Set by name() or the function keyword and used by the next open_group.
    std::string m_pending_function;
    bool m_function_keyword = false;
    // Half-open range of command indices in the group closed last, for a pipe that may follow it.
    std::pair<std::size_t, std::size_t> m_closed_group{0, 0};
    bool m_group_just_closed = false;
    std::vector<Heredoc> m_heredocs;
};

std::size_t Reader::run(std::size_t from, bool until_paren) {
    m_i = from;
    while (m_i < m_s.size() && !m_st.out.too_deep) {
        char c = m_s[m_i];
        if (c == ' ' || c == '\t') {
            ++m_i;
        } else if (c == '#') {
            // A # is seen here only between words; read_word keeps one inside a word, as in a#b.
            // The newline is left for the next turn, so it still ends the command.
            while (m_i < m_s.size() && m_s[m_i] != '\n')
                ++m_i;
        } else if (c == '\n') {
            ++m_i;
            // finish comes first because it gives pending here-documents their command index;
            // their bodies start on the line after this newline.
            finish(";");
            read_heredocs();
        } else if (c == ';') {
            // Takes ;; and ;& and ;;& of a case branch as one separator.
            while (m_i < m_s.size() && (m_s[m_i] == ';' || m_s[m_i] == '&'))
                ++m_i;
            finish(";");
        } else if (c == '&' && m_s.substr(m_i).starts_with("&&")) {
            m_i += 2;
            finish("&&");
        } else if (c == '&' && m_s.substr(m_i).starts_with("&>")) {
            read_redirect();
        } else if (c == '&') {
            ++m_i;
            finish("&");
        } else if (c == '|') {
            std::string_view rest = m_s.substr(m_i);
            // The two-character operators are tried first, or || would be read as two pipes.
            std::string_view op = rest.starts_with("||") ? "||" : rest.starts_with("|&") ? "|&" : "|";
            m_i += op.size();
            finish(op);
        } else if (c == '(') {
            std::size_t j = m_i + 1;
            while (j < m_s.size() && (m_s[j] == ' ' || m_s[j] == '\t'))
                ++j;
            if (m_cur.words.size() == 1 && m_cur.assignments.empty() && j < m_s.size() && m_s[j] == ')') {
                // name() starts a function definition; its body is the next group.
                m_pending_function = m_cur.words[0].text;
                m_cur = Command{};
                m_i = j + 1;
            } else if (m_cur.words.empty() && m_s.substr(m_i).starts_with("((")) {
                // With no word before it, (( opens arithmetic, whose < and > are not redirections.
                skip_arithmetic();
            } else {
                finish(";");
                ++m_i;
                open_group('(');
            }
        } else if (c == ')') {
            ++m_i;
            // With a group still open the parenthesis belongs to that group, so only an unmatched
            // one ends the substitution.
            if (m_groups.empty() && until_paren) {
                finish("");
                return m_i;
            }
            finish(";");
            close_group('(');
        } else if ((c == '<' || c == '>') && !(m_i + 1 < m_s.size() && m_s[m_i + 1] == '(')) {
            read_redirect();
        } else {
            std::size_t j = m_i;
            while (j < m_s.size() && is_digit(m_s[j]))
                ++j;
            // Digits right before < or > are a file number, as in 2>err. They are skipped so that
            // they don't become an argument.
            if (j > m_i && j < m_s.size() && (m_s[j] == '<' || m_s[j] == '>')) {
                m_i = j;
                read_redirect();
                continue;
            }
            std::size_t start = m_i;
            bool quoted = false;
            Word w = read_word(quoted);
            // Keywords are matched against the source spelling, not the expanded text: a $x whose
            // value is "if" remains an ordinary word, as it does in a shell.
            std::string_view raw = m_s.substr(start, m_i - start);
            m_group_just_closed = false;
            if (m_cur.words.empty() && !quoted) {
                if (m_function_keyword) {
                    m_function_keyword = false;
                    m_pending_function = w.text;
                    std::size_t k = m_i;
                    while (k < m_s.size() && (m_s[k] == ' ' || m_s[k] == '\t'))
                        ++k;
                    // The parentheses are optional after the function keyword.
                    if (m_s.substr(k).starts_with("()"))
                        m_i = k + 2;
                    continue;
                }
                if (is_assignment(raw)) {
                    m_cur.assignments.push_back(std::move(w.text));
                    continue;
                }
                if (raw == "{") {
                    open_group('{');
                    continue;
                }
                if (raw == "}") {
                    close_group('{');
                    continue;
                }
                if (raw == "function") {
                    m_function_keyword = true;
                    continue;
                }
                // These words are dropped so that what follows them is read as a command: "if grep
                // a b; then rm c; fi" stores grep and rm.
                if (raw == "!" || raw == "if" || raw == "then" || raw == "else" || raw == "elif" || raw == "do" ||
                    raw == "while" || raw == "until" || raw == "time" || raw == "fi" || raw == "done" || raw == "esac")
                    continue;
            }
            m_cur.words.push_back(std::move(w));
        }
    }
    // Stores the last command, which has no separator after it.
    finish("");
    return m_i;
}

void Reader::finish(std::string_view separator) {
    bool pipe = separator == "|" || separator == "|&";
    auto& list = m_st.out.commands;
    // Assignments or redirections alone still make a command: "> file" empties the file without
    // running a program.
    if (!m_cur.words.empty() || !m_cur.assignments.empty() || !m_cur.redirects.empty()) {
        m_cur.separator = std::string(separator);
        m_cur.pipeline = m_pipeline;
        m_cur.stage = m_stage;
        m_cur.nested = m_nested;
        m_cur.function = current_function();
        // Taken before apply_effects, so in "cd /a && rm b" the cd keeps the old folder and rm
        // gets /a.
        m_cur.cwd = m_st.cwd;
        // The commands of this one's substitutions are already stored, so the current size is the
        // index it gets from push_back below.
        for (auto& h : m_heredocs)
            if (h.command == std::string::npos)
                h.command = list.size();
        // A pipeline's commands normally run in subshells, so a cd or an assignment there must not
        // change the state for what follows.
        if (!pipe && m_stage == 0)
            apply_effects(m_cur);
        list.push_back(std::move(m_cur));
        // Setting the flag ends the loop of every run in progress, since they share one Reading.
        if (list.size() > max_commands)
            m_st.out.too_deep = true;
    } else if (pipe && m_group_just_closed) {
        // ( ... ) | next: the group's commands feed the pipeline.
        for (std::size_t k = m_closed_group.first; k < m_closed_group.second && k < list.size(); ++k) {
            // In "(a; b) | c" a and b were stored with numbers of their own. Here they join the
            // pipeline and stage that c is about to follow.
            list[k].pipeline = m_pipeline;
            list[k].stage = m_stage;
        }
    }
    m_cur = Command{};
    m_group_just_closed = false;
    // A pipe keeps the pipeline number and moves to the next stage; other separators start afresh.
    // "a | b; c" gives a 0/0, b 0/1 and c 1/0 as pipeline/stage.
    if (pipe) {
        ++m_stage;
    } else {
        m_stage = 0;
        m_pipeline = m_st.next_pipeline++;
    }
}

// Shell state a command leaves behind: variables it sets and the folder it changes to.
void Reader::apply_effects(const Command& c) {
    auto assign = [&](std::string_view a) {
        std::size_t eq = a.find('=');
        std::string_view name = a.substr(0, eq);
        if (name.ends_with('+'))
            return;
        m_st.vars[std::string(name)] = std::string(a.substr(eq + 1));
    };
    // Without a program the assignments last. In "X=1 cmd" they hold only for cmd, so they are not
    // stored.
    if (c.words.empty()) {
        for (const auto& a : c.assignments)
            assign(a);
        return;
    }
    const std::string& name = c.words[0].text;
    if (name == "export" || name == "declare" || name == "local" || name == "typeset" || name == "readonly") {
        for (std::size_t k = 1; k < c.words.size(); ++k)
            if (is_assignment(c.words[k].text))
                assign(c.words[k].text);
    } else if (name == "unset") {
        for (std::size_t k = 1; k < c.words.size(); ++k)
            m_st.vars.erase(c.words[k].text);
    } else if (name == "cd" || name == "pushd") {
        std::size_t k = 1;
        // Skips options such as -P, but a lone dash is an operand that means the previous folder.
        while (k < c.words.size() && c.words[k].text.starts_with("-") && c.words[k].text != "-")
            ++k;
        // No operand means home. A dash, or a relative path from an unknown folder, leaves the
        // folder unknown; otherwise "cd ../b" from /a/x gives /a/b.
        if (k >= c.words.size())
            m_st.cwd = m_st.home;
        else if (c.words[k].text == "-" || (!c.words[k].text.starts_with("/") && m_st.cwd.empty()))
            m_st.cwd.clear();
        else
            m_st.cwd = normal_path(c.words[k].text, m_st.cwd);
    } else if (name == "popd") {
        // No folder stack is kept, so the folder is unknown from here on.
        m_st.cwd.clear();
    }
}

void Reader::open_group(char kind) {
    m_groups.push_back({kind, m_st.out.commands.size(), m_st.cwd});
    if (!m_pending_function.empty()) {
        // The group is already pushed, so a function at top level gets depth 1. The clear is
        // needed because a moved-from string need not be empty.
        m_functions.push_back({std::move(m_pending_function), m_groups.size()});
        m_pending_function.clear();
    }
}

void Reader::close_group(char kind) {
    // A stray closing mark has nothing to close and is ignored.
    if (m_groups.empty())
        return;
    Group g = std::move(m_groups.back());
    m_groups.pop_back();
    if (kind == '(' || g.kind == '(')
        m_st.cwd = g.cwd;  // a subshell's cd ends with it
    // For a function of depth 1, closing an inner group leaves 1 open and keeps it; closing its
    // body leaves 0 and ends it.
    if (!m_functions.empty() && m_functions.back().depth > m_groups.size())
        m_functions.pop_back();
    m_closed_group = {g.first, m_st.out.commands.size()};
    m_group_just_closed = true;
}

void Reader::read_redirect() {
    // The first match wins, so an operator must come before its own prefixes: <<< and <<- before
    // <<, and << before <.
    static constexpr std::string_view kOps[] = {"&>>", "&>", "<<<", "<<-", "<<", "<>",
                                                "<&",  "<",  ">>",  ">|",  ">&", ">"};
    std::string_view rest = m_s.substr(m_i);
    std::string_view op = ">";
    for (auto o : kOps)
        if (rest.starts_with(o)) {
            op = o;
            break;
        }
    m_i += op.size();
    while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t'))
        ++m_i;
    Word target;
    bool quoted = false;
    // Another operator, a separator or the end of the text leaves the target empty, except that <(
    // and >( start a process substitution that can be a target.
    if (m_i < m_s.size() &&
        (!is_meta(m_s[m_i]) || ((m_s[m_i] == '<' || m_s[m_i] == '>') && m_i + 1 < m_s.size() && m_s[m_i + 1] == '(')))
        target = read_word(quoted);
    // The size is read before the push below, so it is this redirection's index. A quoted
    // delimiter, as in <<'EOF', turns expansion of the body off.
    if (op == "<<" || op == "<<-")
        m_heredocs.push_back({target.text, op == "<<-", !quoted, m_cur.redirects.size()});
    m_cur.redirects.push_back({std::string(op), std::move(target)});
}

void Reader::read_heredocs() {
    // Bodies follow in the order their operators were written, which is the order of this list.
    auto pending = std::move(m_heredocs);
    m_heredocs.clear();
    for (const auto& h : pending) {
        std::string body;
        while (m_i < m_s.size()) {
            std::size_t end = m_s.find('\n', m_i);
            // The last line may lack a newline; a body whose delimiter never comes runs to the end
            // of the text.
            if (end == std::string_view::npos)
                end = m_s.size();
            std::string_view line = m_s.substr(m_i, end - m_i);
            m_i = end < m_s.size() ? end + 1 : end;
            // Tabs go before the comparison, so with <<- the delimiter itself may be indented.
            if (h.strip_tabs)
                while (line.starts_with('\t'))
                    line.remove_prefix(1);
            if (line == h.delimiter)
                break;
            body.append(line).push_back('\n');
        }
        auto& list = m_st.out.commands;
        // A command index that is still npos fails this test too.
        if (h.command >= list.size() || h.redirect >= list[h.command].redirects.size())
            continue;
        Word target;
        if (h.expand) {
            read_nested_text(body, target);
        } else {
            target.text = std::move(body);
        }
        // Indexed only after read_nested_text, which may add commands and move the list's
        // elements. The delimiter held here until now is replaced by the body.
        list[h.command].redirects[h.redirect].target = std::move(target);
    }
}

// Moves past the parenthesis that balances the first one met. On "((1+(2)))" depth climbs to 3 and
// returns to 0 at the last character. Without a balance it stops at the end of the text.
void Reader::skip_arithmetic() {
    int depth = 0;
    while (m_i < m_s.size()) {
        char c = m_s[m_i++];
        if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0)
            return;
    }
}

// Builds one word from adjoining quoted and plain pieces: a"b c"'d' gives "ab cd". Sets quoted
// when a piece was quoted or escaped, which tells callers that the word is no keyword and that a
// here-document is literal.
Word Reader::read_word(bool& quoted) {
    Word w;
    std::size_t start = m_i;
    while (m_i < m_s.size()) {
        char c = m_s[m_i];
        // Only at the start of a word; later on, < or > ends the word.
        if ((c == '<' || c == '>') && m_i == start && m_i + 1 < m_s.size() && m_s[m_i + 1] == '(') {
            substitution(w, 2);
            continue;
        }
        if (is_meta(c))
            break;
        if (c == '\\') {
            quoted = true;
            if (m_i + 1 >= m_s.size()) {
                w.text.push_back('\\');
                ++m_i;
            } else {
                // A backslash before a newline joins the lines, so both characters vanish.
                if (m_s[m_i + 1] != '\n')
                    w.text.push_back(m_s[m_i + 1]);
                m_i += 2;
            }
        } else if (c == '\'') {
            quoted = true;
            std::size_t end = m_s.find('\'', m_i + 1);
            // An unclosed quote runs to the end of the text.
            if (end == std::string_view::npos)
                end = m_s.size();
            w.text.append(m_s.substr(m_i + 1, end - m_i - 1));
            m_i = end < m_s.size() ? end + 1 : end;
        } else if (c == '"') {
            quoted = true;
            ++m_i;
            read_double(w, '"');
        } else if (c == '$') {
            if (m_i + 1 < m_s.size() && (m_s[m_i + 1] == '\'' || m_s[m_i + 1] == '"'))
                quoted = true;
            dollar(w, false);
        } else if (c == '`') {
            backtick(w);
        } else if (c == '~' && !quoted &&
                   (m_i == start || ((w.text.ends_with('=') || w.text.ends_with(':')) && is_assignment(w.text)))) {
            // Besides the start of a word, a tilde counts after = or : in an assignment, so both
            // are replaced in PATH=~/bin:~/lib.
            tilde(w);
        } else {
            w.text.push_back(c);
            ++m_i;
        }
    }
    return w;
}

// With terminator '\0' it reads to the end of the text and a double quote is an ordinary
// character, as in a here-document body.
void Reader::read_double(Word& w, char terminator) {
    while (m_i < m_s.size()) {
        char c = m_s[m_i];
        if (terminator != '\0' && c == terminator) {
            ++m_i;
            return;
        }
        if (c == '\\' && m_i + 1 < m_s.size()) {
            char n = m_s[m_i + 1];
            // Only these characters lose their backslash between double quotes: \$ gives $, while
            // \t keeps both characters. An escaped newline disappears.
            if (n == '$' || n == '`' || n == '\\' || n == '\n' || (n == '"' && terminator == '"')) {
                if (n != '\n')
                    w.text.push_back(n);
                m_i += 2;
                continue;
            }
            w.text.push_back(c);
            ++m_i;
        } else if (c == '$') {
            dollar(w, true);
        } else if (c == '`') {
            backtick(w);
        } else {
            w.text.push_back(c);
            ++m_i;
        }
    }
}

// Starts at the dollar sign and leaves m_i after the whole expansion. Inside double quotes, $' and
// $" have no special meaning, so the dollar stays literal.
void Reader::dollar(Word& w, bool in_double) {
    if (m_i + 1 >= m_s.size()) {
        w.text.push_back('$');
        ++m_i;
        return;
    }
    char d = m_s[m_i + 1];
    if (d == '\'' && !in_double) {
        ansi_c(w);
    } else if (d == '"' && !in_double) {
        m_i += 2;
        read_double(w, '"');
    } else if (d == '(' && m_s.substr(m_i).starts_with("$((")) {
        std::size_t start = m_i;
        // Steps onto the first parenthesis, where skip_arithmetic starts counting. The expression
        // is kept as written, not computed.
        ++m_i;
        skip_arithmetic();
        w.text.append(m_s.substr(start, m_i - start));
    } else if (d == '(') {
        substitution(w, 2);
    } else if (d == '{') {
        brace_parameter(w);
    } else if (is_name_start(d)) {
        std::size_t j = m_i + 1;
        while (j < m_s.size() && is_name_char(m_s[j]))
            ++j;
        w.text += lookup(m_s.substr(m_i + 1, j - m_i - 1));
        m_i = j;
    } else if (std::string_view("?$!#@*-0123456789").find(d) != std::string_view::npos) {
        // Special and positional parameters have no known value here and stay as written. One
        // digit is taken, as in the shell: $10 is $1 followed by 0.
        w.text.append(m_s.substr(m_i, 2));
        m_i += 2;
    } else {
        w.text.push_back('$');
        ++m_i;
    }
}

std::string Reader::lookup(std::string_view name) const {
    if (name == "PWD" && !m_st.cwd.empty())
        return m_st.cwd;
    if (auto it = m_st.vars.find(name); it != m_st.vars.end())
        return it->second;
    // An unknown variable comes back as its own reference, and brace_parameter relies on the
    // leading dollar sign to notice that.
    return "$" + std::string(name);
}

void Reader::ansi_c(Word& w) {
    // Skips the dollar sign and the opening quote.
    m_i += 2;
    bool cut = false;  // bash ends the text at a NUL
    auto put = [&](char32_t c) {
        if (c == 0)
            cut = true;
        if (!cut)
            append_utf8(w.text, c);
    };
    while (m_i < m_s.size() && m_s[m_i] != '\'') {
        char c = m_s[m_i++];
        if (c != '\\' || m_i >= m_s.size()) {
            if (!cut)
                w.text.push_back(c);
            continue;
        }
        char e = m_s[m_i++];
        // Reads up to max_digits and stops at the first character that is no digit. For \x41 it
        // computes 4 * 16 + 1 = 65, the letter A. An octal escape passes its first digit in: \101
        // goes 1, 8, 65.
        auto number = [&](int base, int max_digits, char32_t first) {
            char32_t v = first;
            for (int k = 0; k < max_digits && m_i < m_s.size() && digit_value(m_s[m_i], base) >= 0; ++k)
                v = v * static_cast<char32_t>(base) + static_cast<char32_t>(digit_value(m_s[m_i++], base));
            return v;
        };
        switch (e) {
            case 'n':
                put('\n');
                break;
            case 't':
                put('\t');
                break;
            case 'r':
                put('\r');
                break;
            case 'a':
                put(7);
                break;
            case 'b':
                put(8);
                break;
            case 'e':
            case 'E':
                put(27);
                break;
            case 'f':
                put('\f');
                break;
            case 'v':
                put('\v');
                break;
            case 'x':
                put(number(16, 2, 0));
                break;
            case 'u':
                put(number(16, 4, 0));
                break;
            case 'U':
                put(number(16, 8, 0) & 0x1FFFFF);
                break;
            case 'c':
                // Keeps the low five bits: \cA turns 0x41 into 1.
                if (m_i < m_s.size())
                    put(static_cast<char32_t>(m_s[m_i++] & 0x1F));
                break;
            default:
                // Three octal digits can exceed a byte, so \777, which is 511, is cut to 255. An
                // escape that is not known keeps its backslash.
                if (e >= '0' && e <= '7')
                    put(number(8, 2, static_cast<char32_t>(e - '0')) & 0xFF);
                else if (e == '\\' || e == '\'' || e == '"' || e == '?')
                    put(static_cast<char32_t>(e));
                else if (!cut)
                    w.text.append({'\\', e});
        }
    }
    // Steps over the closing quote, if there is one.
    if (m_i < m_s.size())
        ++m_i;
}

void Reader::brace_parameter(Word& w) {
    std::size_t start = m_i;
    std::size_t j = m_i + 2;
    int depth = 1;
    // Counts braces so that a nested ${a:-${b}} ends at its own closing brace.
    while (j < m_s.size() && depth > 0) {
        if (m_s[j] == '{')
            ++depth;
        else if (m_s[j] == '}')
            --depth;
        ++j;
    }
    m_i = j;
    // The last character is left out only when it really is the closing brace; unclosed text is
    // kept whole.
    std::string_view inner = m_s.substr(start + 2, (depth == 0 ? j - 1 : j) - start - 2);
    std::size_t n = 0;
    while (n < inner.size() && is_name_char(inner[n]))
        ++n;
    std::string_view name = inner.substr(0, n);
    std::string_view rest = inner.substr(n);
    std::string known = name.empty() ? "$" : lookup(name);
    bool set = !known.starts_with('$');
    if (rest.empty()) {
        w.text += set ? known : std::string(m_s.substr(start, m_i - start));
        return;
    }
    // The part after the operator may run commands of its own.
    Word alt;
    // The operator is two characters long with a colon and one without: "${x:-a}" leaves "a", and
    // so does "${x-a}".
    std::size_t op = rest.starts_with(':') ? 2 : 1;
    read_nested_text(std::string(rest.substr(std::min(op, rest.size()))), alt);
    // Kept whether or not the default is used, so commands inside it stay linked to this word.
    w.nested.insert(w.nested.end(), alt.nested.begin(), alt.nested.end());
    bool use_default =
        rest.starts_with(":-") || rest.starts_with("-") || rest.starts_with(":=") || rest.starts_with("=");
    if (use_default)
        w.text += set ? known : alt.text;
    else
        w.text.append(m_s.substr(start, m_i - start));
}

// open_length covers $( or <( or >(. The text added to the word is the source itself, because the
// output can't be known; the commands inside are reached through w.nested.
void Reader::substitution(Word& w, std::size_t open_length) {
    std::size_t start = m_i;
    if (m_depth >= kMaxDepth) {
        m_st.out.too_deep = true;
        // Moves onto the opening parenthesis, so that the balance count skips the whole
        // substitution.
        m_i += open_length - 1;
        skip_arithmetic();
    } else {
        // A substitution runs in a subshell: its cd and assignments apply inside it and are undone
        // afterwards.
        std::string saved_cwd = m_st.cwd;
        auto saved_vars = m_st.vars;
        std::size_t before = m_st.out.commands.size();
        Reader sub(m_s, m_st, m_depth + 1, true, current_function());
        // The nested reader views the same text, so the position it returns is valid here too.
        m_i = sub.run(m_i + open_length, true);
        m_st.cwd = std::move(saved_cwd);
        m_st.vars = std::move(saved_vars);
        add_nested(w, before);
    }
    w.text.append(m_s.substr(start, m_i - start));
}

void Reader::backtick(Word& w) {
    std::size_t start = m_i;
    std::string inner;
    std::size_t j = m_i + 1;
    while (j < m_s.size() && m_s[j] != '`') {
        if (m_s[j] == '\\' && j + 1 < m_s.size()) {
            char n = m_s[j + 1];
            // Between backticks a backslash is dropped only before a backtick, a backslash or a
            // dollar sign. Removing it here lets an inner \`...\` be read as a substitution one
            // level down.
            if (n != '`' && n != '\\' && n != '$')
                inner.push_back('\\');
            inner.push_back(n);
            j += 2;
        } else {
            inner.push_back(m_s[j++]);
        }
    }
    m_i = j < m_s.size() ? j + 1 : j;
    if (m_depth >= kMaxDepth) {
        m_st.out.too_deep = true;
    } else {
        std::string saved_cwd = m_st.cwd;
        auto saved_vars = m_st.vars;
        std::size_t before = m_st.out.commands.size();
        Reader sub(inner, m_st, m_depth + 1, true, current_function());
        // inner holds just the unescaped text, so the reader runs to its end, and m_i was set from
        // the outer text beforehand.
        sub.run(0, false);
        m_st.cwd = std::move(saved_cwd);
        m_st.vars = std::move(saved_vars);
        add_nested(w, before);
    }
    w.text.append(m_s.substr(start, m_i - start));
}

// Folder and variables are not saved here, because expansion happens in the current shell;
// substitutions found in the text save their own. At the depth limit the text is kept unexpanded.
void Reader::read_nested_text(const std::string& text, Word& w) {
    if (m_depth >= kMaxDepth) {
        m_st.out.too_deep = true;
        w.text = text;
        return;
    }
    Reader sub(text, m_st, m_depth + 1, true, current_function());
    Word got = sub.expand_plain();
    w.text += got.text;
    w.nested.insert(w.nested.end(), got.nested.begin(), got.nested.end());
}

Word Reader::expand_plain() {
    Word w;
    m_i = 0;
    read_double(w, '\0');
    return w;
}

// ~ ~/x ~+ ~user: the folder the shell puts in its place.
void Reader::tilde(Word& w) {
    std::size_t j = m_i + 1;
    // The prefix ends at a slash, a colon or the end of the word, so ~bob/x yields /home/bob and
    // read_word goes on with /x.
    while (j < m_s.size() && m_s[j] != '/' && !is_meta(m_s[j]) && m_s[j] != ':')
        ++j;
    std::string_view prefix = m_s.substr(m_i + 1, j - m_i - 1);
    bool user = !prefix.empty();
    for (char c : prefix)
        user = user && (is_name_char(c) || c == '-' || c == '.');
    if (prefix.empty()) {
        w.text += lookup("HOME");
    } else if (prefix == "+" && !m_st.cwd.empty()) {
        w.text += m_st.cwd;
    } else if (user && prefix != "-") {
        // Other users' homes by the usual layout; a guard only needs to know it is a home.
        w.text += prefix == "root" ? std::string("/root") : "/home/" + std::string(prefix);
    } else {
        // ~- and prefixes that can't be a user name stay as written, as does ~+ while the folder
        // is unknown.
        w.text.append(m_s.substr(m_i, j - m_i));
    }
    m_i = j;
}

}  // namespace

// Works on the text alone, without looking at the disk, so links are not followed. "../b/./c" from
// /a/x drops x and gives /a/b/c. A .. at the root has nothing to remove and is ignored, and an
// empty cwd counts as the root.
std::string normal_path(std::string_view path, std::string_view cwd) {
    std::vector<std::string_view> parts;
    auto add = [&](std::string_view p) {
        std::size_t i = 0;
        // Empty parts are dropped, which covers doubled and trailing slashes.
        while (i <= p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string_view::npos)
                j = p.size();
            std::string_view part = p.substr(i, j - i);
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = j + 1;
        }
    };
    if (!path.starts_with('/'))
        add(cwd);
    add(path);
    std::string out;
    for (auto p : parts)
        out.append("/").append(p);
    return out.empty() ? "/" : out;
}

Reading read_commands(std::string_view text, const Places& places) {
    Reading reading;
    State st{reading, places.home, places.cwd, {}, 0};
    // Lets a tilde and $HOME resolve to the same folder, until the text assigns HOME itself.
    st.vars["HOME"] = places.home;
    Reader top(text, st, 0, false, "");
    top.run(0, false);
    return reading;
}

}  // namespace pimu::agent::shell
