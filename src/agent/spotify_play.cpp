/*
 * Turns a request for music into playback by opening the app on a search address and then polling
 * its accessibility tree until a row can be played. Each attempt scores the rows against the
 * query's words; when none match, it falls back to a titled row standing right of the side bar.
 * The chosen row's Play button is pressed, and a double click on the row is the second choice.
 * Failed attempts leave no state behind except the two flags that pick the closing text, so each
 * attempt reads the tree afresh. The overload taking an App only fills in the desktop's functions
 * and pointers, then runs the same body.
 */
#include "agent/spotify_play.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "agent/screen_reader.hpp"
#include "agent/web.hpp"
#include "core/procs.hpp"
#include "core/text.hpp"
#include "integrations/spotify_mac.hpp"
#include "platform/media_player.hpp"
#include "platform/opener.hpp"
#include "voice/phrases.hpp"

namespace pimu::agent::ax {

namespace {

// The row itself is depth 0, so text is gathered from up to eight levels below it.
constexpr int kRowTextDepth = 8;
constexpr int kPlayButtonDepth = 12;
// A titled row this far right of the leftmost one is in the results, not in the side bar.
constexpr double kResultsOffset = 120;

// Counts characters, not bytes, so that the typo limits below mean the same for accented or
// non-Latin words.
std::size_t char_count(std::string_view word) {
    return text::length(word);
}

bool words_match(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    // The shorter word sets the tolerance, since one edit in a short word easily makes a different
    // word. "cat" and "cats" do not match (shorter is 3), "helo" and "hello" do (4, distance 1),
    // and two edits need at least six characters on both sides.
    std::size_t shorter = std::min(char_count(a), char_count(b));
    if (shorter < 4)
        return false;
    std::size_t distance = voice::listen::edit_distance(a, b);
    return distance <= 1 || (shorter >= 6 && distance <= 2);
}

// Walks the children of `element` with the row walks' limits; `take` says whether a child is a
// candidate that ends the walk below it.
template <typename Take>
void walk_rows(platform::AxElement& element, int depth, int& visits, Take take) {
    // `visits` is shared by the whole recursion, so the limit bounds the walk as a whole and not
    // one branch. A caller starting a second walk must set it back to 0.
    if (visits > kRowWalkVisits || depth > kRowWalkDepth)
        return;
    ++visits;
    std::size_t count = element.child_count();
    for (std::size_t i = 0; i < count; ++i) {
        auto child = element.child(i);
        if (!child)
            continue;
        // A taken row is not entered, so rows nested in it are not offered separately. A row that
        // `take` refuses is walked like any other element and may still hold a candidate.
        if (child->role() == "AXRow" && take(child))
            continue;
        walk_rows(*child, depth + 1, visits, take);
    }
}

// A button's label: the desktop's description, else its name (a web page's aria-label is the
// name on the Linux accessibility bus).
bool is_play_button(platform::AxElement& element) {
    if (element.role() != "AXButton")
        return false;
    // Both attributes are tried: a description that doesn't begin with "Play" doesn't keep the
    // name from being looked at.
    for (std::string_view attr : {"AXDescription", "AXTitle"}) {
        auto label = element.text(attr);
        if (label && label->size() >= 4 && label->starts_with("Play"))
            return true;
    }
    return false;
}

// The candidate when no row text matched: the first titled row well right of the leftmost.
std::optional<Candidate> results_row(std::vector<Candidate>& rows) {
    // Kept parallel to `rows`, with an empty entry for a row without a frame, so that index i
    // means the same row in both.
    std::vector<std::optional<platform::Rect>> frames;
    std::optional<double> x0;
    for (auto& row : rows) {
        frames.push_back(row.element->frame());
        if (frames.back())
            x0 = std::min(x0.value_or(frames.back()->x), frames.back()->x);
    }
    // `x0` has a value as soon as one frame does, so checking the frame first covers its use here.
    // With the leftmost row at 10, a row at 130 is still passed over and one at 131 is taken. If
    // no row lies that far right, there is no candidate.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (frames[i] && frames[i]->x > *x0 + kResultsOffset) {
            Candidate c = rows[i];
            // try_play doesn't compare this score with others: the row is already the choice when
            // it is returned.
            c.score = 0.01F;
            return c;
        }
    return std::nullopt;
}

std::string playing(const Candidate& row) {
    return fmt::format("Playing “{}” on Spotify.", row.title);
}

std::string nothing_to_play(std::string_view query) {
    return fmt::format("Opened Spotify on “{}”, but couldn't find a song to play.", query);
}

// Spotify runs but is not on the accessibility bus: it was started before the desktop's
// accessibility support was on, and it joins only when it starts again.
std::string not_readable(std::string_view query) {
    return fmt::format(
        "Opened Spotify on “{}”, but Spotify doesn't show its window to Pimu yet: it was started "
        "before the desktop's accessibility support was on. Quit Spotify, open it again and ask once "
        "more; until then, press Play in Spotify yourself.",
        query);
}

// One reading of the app's tree: the answer when a row was played.
std::optional<ToolResult> try_play(const SpotifyDesktop& desktop, platform::AxElement& app, std::string_view query) {
    // An empty result means "not this time": the caller waits and reads the tree again, so no
    // failure in here is final.
    std::vector<Candidate> candidates;
    int visits = 0;
    find_matching_rows(app, 0, visits, query, candidates);
    std::optional<Candidate> best;
    if (candidates.empty()) {
        std::vector<Candidate> rows;
        // The first walk may have used up the visit budget, so the fallback walk starts with its
        // own.
        visits = 0;
        titled_rows(app, 0, visits, rows);
        if (rows.empty() || !(best = results_row(rows)))
            return std::nullopt;
    } else {
        // The first of the highest scores: max_element keeps the earliest among equals.
        best = *std::max_element(candidates.begin(), candidates.end(),
                                 [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
    }
    // A button that is missing or whose press isn't reported as done leads on to the double click
    // instead of ending the attempt.
    if (auto button = find_play_button(*best->element, 0); button && button->press() == platform::Pressed::done)
        return ToolResult::ok(playing(*best));
    // A row is double-clicked by its place only where frames are places on the screen.
    if (!desktop.input || (desktop.access && !desktop.access->frames_on_screen()))
        return std::nullopt;
    auto frame = best->element->frame();
    if (!frame)
        return std::nullopt;
    // The point lies 30% across and halfway down: a frame at 400, 200 sized 1000 by 50 is clicked
    // at 700, 225.
    double x = frame->x + 0.3 * frame->w, y = frame->y + 0.5 * frame->h;
    // Two clicks at the same point make the double click. The second is sent only if the first
    // succeeded.
    if (!desktop.input->click(x, y) || !desktop.input->click(x, y))
        return std::nullopt;
    return ToolResult::ok(playing(*best));
}

}  // namespace

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string current;
    // The loop has no increment because text::next moves `i` past the character it decodes;
    // `start` keeps where that character began, so its bytes are copied whole.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = text::next(s, i);
        if (text::is_alphanumeric(c)) {
            current.append(s.substr(start, i - start));
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before the next word
            // is built.
            current.clear();
        }
    }
    // A text that ends in a letter or digit has no separator to close its last word.
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

// Dividing by the larger word count makes extra words on either side lower the score. "Bohemian
// Rhapsody Remastered" against "bohemian rapsody" matches both words of `b` and gives 2/3. The
// result stays within 0 to 1, as no more words can match than `b` has.
double word_match_score(std::string_view a, std::string_view b) {
    auto wa = words(text::lower(a));
    auto wb = words(text::lower(b));
    if (wa.empty() || wb.empty())
        return 0;
    std::size_t matching = 0;
    for (const auto& w : wb)
        if (std::any_of(wa.begin(), wa.end(), [&](const std::string& v) { return words_match(v, w); }))
            ++matching;
    return static_cast<double>(matching) / static_cast<double>(std::max(wa.size(), wb.size()));
}

// The space after each value keeps neighbouring texts apart; without it a title and an artist
// would run together into one word and match neither.
std::string element_text(platform::AxElement& element, int depth) {
    std::string out;
    for (std::string_view attr : {"AXTitle", "AXDescription", "AXValue"})
        if (auto value = element.text(attr)) {
            out += *value;
            out += ' ';
        }
    if (depth < kRowTextDepth) {
        std::size_t count = element.child_count();
        for (std::size_t i = 0; i < count; ++i)
            if (auto child = element.child(i))
                out += element_text(*child, depth + 1);
    }
    return out;
}

void find_matching_rows(platform::AxElement& element, int depth, int& visits, std::string_view query,
                        std::vector<Candidate>& candidates) {
    // Split once for the whole walk. A query of punctuation alone gives no words, so `found` stays
    // 0 for each row and the division below is never reached.
    auto query_words = words(text::lower(query));
    walk_rows(element, depth, visits, [&](const std::shared_ptr<platform::AxElement>& row) {
        std::string title = row->text("AXTitle").value_or("");
        std::string row_text = element_text(*row, 0);
        // Each query word is looked for on its own in the row's full text, so a title and an
        // artist's name may match in different elements of the row.
        std::size_t found = std::count_if(query_words.begin(), query_words.end(),
                                          [&](const std::string& w) { return word_match_score(row_text, w) > 0; });
        if (found == 0)
            return false;
        // The share of query words found is the main part, and the title adds at most 0.1 to set
        // similar rows apart. For "hey jude", a row titled "Hey Jude" gets 1 + 0.1 = 1.1, while
        // "Hey Jude Live" gets 1 + 0.1 * 2/3, about 1.07.
        auto score = static_cast<float>(static_cast<double>(found) / static_cast<double>(query_words.size()) +
                                        0.1 * word_match_score(title, query));
        candidates.push_back({row, score, std::move(title)});
        return true;
    });
}

void titled_rows(platform::AxElement& element, int depth, int& visits, std::vector<Candidate>& candidates) {
    walk_rows(element, depth, visits, [&](const std::shared_ptr<platform::AxElement>& row) {
        auto title = row->text("AXTitle");
        // Only a missing title is refused, and the walk then goes on inside that row.
        if (!title)
            return false;
        candidates.push_back({row, 0, std::move(*title)});
        return true;
    });
}

// Searches depth first and tests a child before its descendants, so the button found is the first
// in tree order. Null children are skipped.
std::shared_ptr<platform::AxElement> find_play_button(platform::AxElement& element, int depth) {
    if (depth > kPlayButtonDepth)
        return nullptr;
    std::size_t count = element.child_count();
    for (std::size_t i = 0; i < count; ++i) {
        auto child = element.child(i);
        if (!child)
            continue;
        if (is_play_button(*child))
            return child;
        if (auto found = find_play_button(*child, depth + 1))
            return found;
    }
    return nullptr;
}

std::string search_address(std::string_view query) {
    std::string encoded = encode_query(query);
    std::string out = "spotify:search:";
    for (char c : encoded) {
        // Form encoding writes a space as '+', which would be read as a plus sign outside a web
        // query string.
        if (c == '+')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// An empty query only resumes playback and never opens a search. For other queries a missing app,
// missing accessibility or no usable row is still a success, with a text saying how far it got.
ToolResult spotify_play(const SpotifyDesktop& desktop, std::string_view query, const SpotifyTiming& timing) {
    if (query.empty()) {
        if (!desktop.resume)
            return ToolResult::fail("Spotify isn't running.");
        if (auto done = desktop.resume(); !done)
            return ToolResult::fail(done.error());
        return ToolResult::ok("Spotify is playing.");
    }
    // Without Spotify nothing can come up: the answer is the one after the waits, without them.
    if (!desktop.installed || !desktop.installed())
        return ToolResult::ok(nothing_to_play(query));
    if (desktop.open)
        desktop.open(search_address(query));
    // With the default timing this is 1200 ms, then 20 attempts of 250 ms each, 6200 ms of waiting
    // in total.
    std::this_thread::sleep_for(timing.first_wait);
    // `running` records that a process was seen while accessibility was available, `readable` that
    // its tree could be opened at least once. Together they choose the closing text.
    bool running = false, readable = false;
    for (int attempt = 0; attempt < timing.attempts; ++attempt) {
        std::this_thread::sleep_for(timing.attempt_wait);
        auto pids = desktop.processes ? desktop.processes() : std::vector<std::int64_t>{};
        // The app may still be starting, so having no process uses up one attempt and is not an
        // answer.
        if (pids.empty())
            continue;
        // Asked only once a process exists. Further attempts are not spent on this; the user is
        // told at once.
        if (!desktop.access || !desktop.access->trusted())
            return ToolResult::ok(
                fmt::format("Opened Spotify on “{}”. To press Play for you, Pimu needs the desktop's "
                            "accessibility service (AT-SPI), which isn't running.",
                            query));
        running = true;
        // Looked up again on each attempt with the current process ids, since the app can join the
        // accessibility bus or replace its process between two readings.
        auto app = desktop.access->application(pids);
        if (!app)
            continue;
        readable = true;
        if (auto answer = try_play(desktop, *app, query))
            return *answer;
    }
    // Seen running but never readable asks for a restart of the app. Never seen, or read without a
    // playable row, gives the plain text.
    return ToolResult::ok(running && !readable ? not_readable(query) : nothing_to_play(query));
}

// Given "1234", an empty line and "56x" on three lines, the result is just 1234.
std::vector<std::int64_t> process_ids(std::string_view out) {
    std::vector<std::int64_t> pids;
    while (!out.empty()) {
        auto end = out.find('\n');
        std::string_view line = text::trim(out.substr(0, end));
        // The last line may lack a newline; emptying `out` then ends the loop.
        out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
        std::int32_t pid = 0;
        auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        // The number must fill the whole trimmed line. A value beyond 32 bits sets `ec` and is
        // dropped, as are zero and negative numbers.
        if (ec == std::errc() && stop == line.data() + line.size() && pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

ToolResult spotify_play(const App& app, std::string_view query) {
    // These handles must outlive the call below, because `desktop` takes only raw pointers from
    // `access` and `input`.
    auto access = app.state<platform::Accessibility>();
    auto input = app.state<platform::Input>();
    auto player = app.state<platform::MediaPlayer>();
    SpotifyDesktop desktop;
    desktop.installed = [] { return spotify_mac::is_installed(); };
    desktop.open = [](const std::string& address) {
        auto launch = spotify_mac::launch_command(spotify_mac::install_places());
        if (!launch)
            return;
        // The address is one argument of its own and begins with "spotify:": never an option.
        auto args = launch->args;
        args.push_back(address);
        (void)platform::start_detached(launch->program, args);
    };
    desktop.processes = [] {
        // The name must match exactly. A pgrep that doesn't finish within five seconds counts as
        // no process for this attempt, and the next attempt asks again.
        auto run =
            procs::run_with_timeout({.program = "pgrep", .args = {"-x", "spotify"}}, std::chrono::seconds(5), 4096);
        auto* done = std::get_if<procs::Finished>(&run);
        return done ? process_ids(done->out) : std::vector<std::int64_t>{};
    };
    if (player)
        desktop.resume = [player]() -> std::expected<void, std::string> {
            if (!player->control({platform::PlayerCommand::Kind::Play}))
                return std::unexpected(std::string("Spotify isn't running."));
            return {};
        };
    desktop.access = access.get();
    desktop.input = input.get();
    return spotify_play(desktop, query);
}

}  // namespace pimu::agent::ax
