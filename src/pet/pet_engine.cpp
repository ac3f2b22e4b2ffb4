/*
 * Drives the pet's looks from moment to moment: which state it is in, where it looks, how it hops,
 * blinks, changes outfit and sheds particles. Operations such as set_state, trigger_emote and
 * set_outfit mostly set targets, start tweens or queue timers; update then moves the fields, first
 * running due timers, then tweens, then smoothing towards the targets. A field with a tween is
 * locked, so the tween and the smoothing do not fight over it. Since timers and tweens advance
 * inside update, nothing they promise happens until it is called again. motion reads the resulting
 * fields to tell how busy the pet is, and pose with adopt_pose hand the continuous part from one
 * engine to another.
 */
#include "pet/pet_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>

namespace pimu::pet_paint {

namespace {

constexpr double tau = 2 * std::numbers::pi;
constexpr double infinity = std::numeric_limits<double>::infinity();

double clamp(double v, double lo = 0, double hi = 1) {
    return v < lo ? lo : v > hi ? hi : v;
}

StateRow row(std::string_view name, Rgb color, double tint, std::string_view eye, std::string_view badge) {
    return StateRow{.name = name, .color = color, .tint = tint, .eye = eye, .badge = badge};
}

// "idle" must stay the first row: pet_state_row falls back to the front of the table for a name it
// does not find.
std::vector<StateRow> make_rows() {
    std::vector<StateRow> rows;
    rows.push_back(row("idle", {0.902, 0.914, 0.933}, 0, "pill", "none"));
    rows.push_back(row("working", {0.231, 0.62, 1}, 0.72, "pill", "dots"));
    auto thinking = row("thinking", {0.545, 0.361, 0.965}, 0.72, "pill", "dots");
    thinking.look = std::array<double, 2>{0.55, 0.55};
    rows.push_back(thinking);
    auto searching = row("searching", {0.388, 0.396, 0.949}, 0.72, "pill", "dots");
    searching.scans = true;
    rows.push_back(searching);
    auto approval = row("approval", {0.961, 0.647, 0.141}, 0.78, "wide", "bang");
    approval.bounces = true;
    rows.push_back(approval);
    auto question = row("question", {0.133, 0.827, 0.933}, 0.75, "pill", "question");
    question.tilt = 0.17;
    rows.push_back(question);
    rows.push_back(row("error", {0.957, 0.314, 0.369}, 0.78, "flat", "dot"));
    rows.push_back(row("finished", {0.204, 0.831, 0.6}, 0.35, "happy", "dot"));
    auto ratelimit = row("ratelimit", {0.984, 0.573, 0.235}, 0.72, "tired", "dot");
    ratelimit.sweat = true;
    rows.push_back(ratelimit);
    auto sleeping = row("sleeping", {0.58, 0.635, 0.722}, 0.32, "closed", "none");
    sleeping.breathes = true;
    sleeping.zz = true;
    rows.push_back(sleeping);
    rows.push_back(row("dizzy", {0.957, 0.447, 0.714}, 0.7, "spiral", "none"));
    return rows;
}

// Built on first use and not changed afterwards, so the references handed out, and the row pointer
// each engine keeps, stay valid.
const std::vector<StateRow>& rows() {
    static const std::vector<StateRow> table = make_rows();
    return table;
}

// Particles that drift slowly enough to move at an idle frame rate.
bool slow_particle(std::string_view type) {
    return type == "z" || type == "sweat";
}

// A steady clock does not jump when the wall clock is set, which would cut tweens short or stretch
// them.
double steady_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::function<double()> seeded_random(std::optional<std::uint64_t> seed) {
    // The generator sits behind a shared pointer so that copies of the returned function go on
    // with one sequence instead of each repeating it.
    auto gen = std::make_shared<std::mt19937_64>(seed ? *seed : std::random_device{}());
    return [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
}

// Two badges are the same when their kind and colour are.
std::string badge_key_of(const std::optional<Badge>& badge) {
    if (!badge) {
        return "none";
    }
    std::string key = badge->kind;
    char text[32];
    for (std::size_t i = 0; i < 3; i++) {
        // Seventeen significant digits tell any two different doubles apart. A "dot" badge in {1,
        // 0.5, 0} gets the key "dot-1,0.5,0".
        std::snprintf(text, sizeof text, "%c%.17g", i ? ',' : '-', badge->color[i]);
        key += text;
    }
    return key;
}

}  // namespace

// An unknown name gets the idle row, though set_state still stores the name it was given.
const StateRow& pet_state_row(std::string_view state) {
    for (const auto& r : rows()) {
        if (r.name == state) {
            return r;
        }
    }
    return rows().front();
}

// An empty view means the emote has no eye of its own; callers test for that.
std::string_view emote_eye(std::string_view emote) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> eyes{{
        {"love", "heart"},
        {"surprised", "dot"},
        {"proud", "star"},
        {"wink", "wink"},
        {"yawn", "tired"},
        {"happy", "happy"},
        {"annoyed", "line"},
    }};
    for (const auto& [name, eye] : eyes) {
        if (name == emote) {
            return eye;
        }
    }
    return {};
}

std::string_view motion_name(Motion m) {
    switch (m) {
        case Motion::still:
            return "still";
        case Motion::idle:
            return "idle";
        case Motion::blink:
            return "blink";
        case Motion::lively:
            return "lively";
    }
    return "still";
}

// Maps progress 0..1 to a share of the way, 0 at the start and 1 at the end. Ease::back overshoots
// in between: at t = 0.5 it gives 1 - 0.3375 + 0.425 = 1.0875, which makes a landing spring past
// its target and settle.
double ease(Ease e, double t) {
    switch (e) {
        case Ease::out:
            return 1 - std::pow(1 - t, 3);
        case Ease::in_out:
            return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
        case Ease::back:
            return 1 + 2.7 * std::pow(t - 1, 3) + 1.7 * std::pow(t - 1, 2);
        case Ease::lin:
            return t;
        case Ease::ease_in:
            return t * t * t;
    }
    return t;
}

PetEngine::PetEngine(EngineOptions options)
    : row(&pet_state_row("idle")),
      col(row->color),
      target_col(row->color),
      m_now(options.now ? std::move(options.now) : steady_ms),
      m_random(options.random ? std::move(options.random) : seeded_random(options.seed)) {
    const double t = seconds();
    // The creature's own time runs from a random moment up to 5 s back, so pets drawn side by side
    // do not bounce and breathe in step.
    born = t - rand() * 5;
    next_blink = t + 2.2 + rand() * 3.2;
    next_ambient = t + 1.3;
    next_mini = t + 0.8 + rand() * 1.7;
    next_mini_look = t;
}

// --- clock -----------------------------------------------------------------------------------------

double PetEngine::now_ms() const {
    // While a timer's callback runs, the time is the moment it was due, not the later moment of
    // the frame. A callback due at 500 ms but run at 516 that queues another 230 ms ahead gets
    // 730, so late frames do not add up.
    return m_timer_now ? *m_timer_now : m_now();
}

void PetEngine::later(double ms, std::function<void()> fn) {
    m_timers.push_back({now_ms() + ms, m_seq++, std::move(fn)});
}

double PetEngine::next_timer_due() const {
    double due = infinity;
    // With no timer queued the answer stays infinity.
    for (const auto& t : m_timers) {
        due = std::min(due, t.at);
    }
    return due;
}

void PetEngine::run_due_timers() {
    // The clock is read once, but the queue is searched again after each callback, so a timer that
    // a callback queues for a moment already past runs in this same call, in its due order.
    const double now = m_now();
    for (;;) {
        auto due = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            // The strict comparison keeps the first of several timers due at the same moment, so
            // they run in the order they were queued.
            if (it->at <= now && (due == m_timers.end() || it->at < due->at)) {
                due = it;
            }
        }
        if (due == m_timers.end()) {
            return;
        }
        // Taken out of the queue before it is called, because the callback may queue timers itself
        // and so move the vector's elements.
        Timer timer = std::move(*due);
        m_timers.erase(due);
        m_timer_now = timer.at;
        timer.fn();
        m_timer_now.reset();
    }
}

// --- tweens ----------------------------------------------------------------------------------------

double& PetEngine::field(TweenField f) {
    switch (f) {
        case TweenField::yaw:
            return yaw;
        case TweenField::pitch:
            return pitch;
        case TweenField::roll:
            return roll;
        case TweenField::tilt:
            return tilt;
        case TweenField::open:
            return open;
        case TweenField::sx:
            return sx;
        case TweenField::sy:
            return sy;
        case TweenField::ox:
            return ox;
        case TweenField::oy:
            return oy;
        case TweenField::blush:
            return blush;
        case TweenField::es:
            return es;
        case TweenField::badge_s:
            return badge_s;
        case TweenField::outfit_presence:
            return outfit_presence;
        case TweenField::morph:
            return morph;
    }
    return yaw;
}

// Runs `frames` one after another on `f`, replacing any tween of that field; the field is locked
// against its own smoothing until the last frame ends.
void PetEngine::tween(TweenField f, std::vector<TweenFrame> frames, std::function<void()> done) {
    // Starts from the field's present value, so replacing a tween midway causes no jump. The
    // replaced tween's done callback is dropped without being called. The frames must not be
    // empty: advance_tweens reads the first one without a check.
    Tween tw{f, std::move(frames), 0, now_ms(), field(f), std::move(done), m_seq++};
    for (auto& existing : m_tweens) {
        if (existing.field == f) {
            existing = std::move(tw);
            return;
        }
    }
    m_tweens.push_back(std::move(tw));
}

// Leaves the field where it stands and does not call the done callback.
void PetEngine::stop_tween(TweenField f) {
    std::erase_if(m_tweens, [f](const Tween& t) { return t.field == f; });
}

bool PetEngine::is_locked(TweenField f) const {
    return std::ranges::any_of(m_tweens, [f](const Tween& t) { return t.field == f; });
}

void PetEngine::advance_tweens() {
    const double now = now_ms();
    // The tweens are noted by field and id beforehand, since done callbacks can add, replace or
    // remove entries while this runs. A tween started by such a callback is not in the list and
    // first moves on the next update.
    std::vector<std::pair<TweenField, std::uint64_t>> order;
    for (const auto& t : m_tweens) {
        order.emplace_back(t.field, t.id);
    }
    for (const auto& [f, id] : order) {
        auto it = std::ranges::find_if(m_tweens, [&](const Tween& t) { return t.field == f; });
        // A done callback of an earlier field may have replaced or ended this one.
        if (it == m_tweens.end() || it->id != id) {
            continue;
        }
        // One long step may cross several frames, and the time left over goes to the next. A blink
        // started at 0 and seen at 100 ms finishes its 70 ms frame, moves its start to 70 and
        // stands 30/130 of the way into the second.
        for (;;) {
            const auto [target, ms, easing] = it->frames[it->index];
            // A frame of no length counts as finished at once, which also avoids dividing by zero;
            // trigger_emote makes such frames when an emote is short.
            const double p = ms > 0 ? clamp((now - it->start) / ms) : 1;
            field(f) = it->from + (target - it->from) * ease(easing, p);
            if (p < 1) {
                break;
            }
            field(f) = target;
            it->index += 1;
            it->start += ms;
            it->from = target;
            if (it->index >= it->frames.size()) {
                // The tween is erased before its callback runs, so the callback finds the field
                // unlocked and may start a new tween on it, as set_outfit's does. The iterator is
                // no longer valid after this, hence the break.
                auto done = std::move(it->done);
                m_tweens.erase(it);
                if (done) {
                    done();
                }
                break;
            }
        }
    }
}

// The end angle looks the same as 0 for a whole number of turns, so the reset to 0 does not show.
// The accessory physics in update knows to ignore that jump.
void PetEngine::roll_turns(double turns, double ms) {
    roll = 0;
    tween(TweenField::roll, {{tau * turns, ms, Ease::in_out}}, [this] { roll = 0; });
}

// --- operations ------------------------------------------------------------------------------------

void PetEngine::set_state(std::string_view next, bool force) {
    if (next == state && !force) {
        return;
    }
    const StateRow& r = pet_state_row(next);
    const std::string old = state;
    state = std::string(next);
    // Only the targets change here for the colour: col itself drifts to target_col in update.
    row = &r;
    target_col = r.color;
    // Nothing tweens the tint, so the page's lock test on it always passes.
    tint = r.tint;
    if (!is_locked(TweenField::tilt)) {
        tg_tilt = r.tilt;
    }
    set_badge(r.badge == "none" ? std::nullopt : std::optional<Badge>(Badge{std::string(r.badge), r.color}));
    if (state == "finished") {
        roll_turns(1, 950);
        // Falls about halfway through the 950 ms roll.
        later(500, [this] { emit("spark", 5); });
    } else if (state == "error") {
        tween(TweenField::ox,
              {{0.08, 50, Ease::out}, {-0.08, 70, Ease::in_out}, {0.05, 70, Ease::in_out}, {0, 90, Ease::out}});
    } else if (state == "approval") {
        tween(TweenField::oy, {{-0.2, 150, Ease::out}, {0, 300, Ease::back}});
    } else if (state == "dizzy") {
        roll_turns(2, 1300);
    } else if (state == "question") {
        blink();
    } else if (state == "ratelimit") {
        emit("sweat", 1);
    } else if (!(old == "idle" && state == "idle")) {
        // The remaining states blink on arrival, even when forced over themselves; only idle
        // forced over idle does not.
        blink();
    }
}

// Shrinks the old badge away, swaps it while it is invisible, then pops the new one in. The key
// changes at once but the badge only after 100 ms, so the comparison is against what was last
// asked for, not what is on show.
void PetEngine::set_badge(std::optional<Badge> next) {
    const std::string key = badge_key_of(next);
    if (key == badge_key) {
        return;
    }
    badge_key = key;
    const std::uint64_t token = ++badge_token;
    tween(TweenField::badge_s, {{0, 90, Ease::in_out}});
    later(100, [this, token, next] {
        // A later call has overtaken this one. With calls at 0 and 50 ms, the timer at 100 finds
        // the token moved on and does nothing, and the one at 150 makes the swap.
        if (token != badge_token) {
            return;
        }
        badge = next;
        if (next) {
            tween(TweenField::badge_s, {{1, 280, Ease::back}});
        }
    });
}

// A blink under way is left to finish instead of being started afresh.
void PetEngine::blink() {
    if (is_locked(TweenField::open)) {
        return;
    }
    tween(TweenField::open, {{0.06, 70, Ease::in_out}, {1, 130, Ease::out}});
}

void PetEngine::squash() {
    // Gives the accessories a push of their own, so they bounce along with the body.
    phys_vy += 0.6;
    tween(TweenField::sy, {{0.78, 70, Ease::out}, {1.1, 130, Ease::out}, {1, 170, Ease::in_out}});
    tween(TweenField::sx, {{1.16, 70, Ease::out}, {0.95, 130, Ease::out}, {1, 170, Ease::in_out}});
}

void PetEngine::gulp() {
    // Only the target is set; the spring in update opens the slot, and closes it once the timer
    // sets the target back to 0.
    slot_h_target = 0.42;
    later(460, [this] {
        slot_h_target = 0;
        chew_until = seconds() + 0.8;
    });
    tween(TweenField::sy, {{0.78, 80, Ease::out}, {1.18, 130, Ease::out}, {1, 220, Ease::back}});
    tween(TweenField::sx, {{1.28, 80, Ease::out}, {0.92, 130, Ease::out}, {1, 220, Ease::back}});
    blink();
}

void PetEngine::show_eye(std::string_view eye, double secs) {
    eye_override = std::string(eye);
    eye_override_until = seconds() + secs;
}

void PetEngine::trigger_emote(std::string_view name, double d) {
    // The time left to hold a pose once its way in and out are taken off, never below zero. Love
    // for 2 s holds its blush (2 - 0.6) * 1000 = 1400 ms between two 300 ms ramps.
    auto hold = [d](double less) { return std::max(0.0, (d - less) * 1000); };
    if (auto eye = emote_eye(name); !eye.empty()) {
        show_eye(eye, d);
    }
    if (name == "love") {
        tween(TweenField::blush, {{1, 300, Ease::out}, {1, hold(0.6), Ease::lin}, {0, 300, Ease::in_out}});
        emit("heart", 4);
        tween(TweenField::oy, {{-0.1, 160, Ease::out}, {0, 300, Ease::back}});
    } else if (name == "surprised") {
        tween(TweenField::oy, {{-0.3, 140, Ease::out}, {0, 380, Ease::back}});
        tween(TweenField::es, {{1.25, 120, Ease::out}, {1, 500, Ease::in_out}});
    } else if (name == "proud") {
        emit("star", 5);
        tween(TweenField::tilt, {{-0.14, 220, Ease::out}, {-0.14, hold(0.5), Ease::lin}, {0, 280, Ease::in_out}});
        tween(TweenField::blush, {{0.7, 250, Ease::out}, {0.7, hold(0.5), Ease::lin}, {0, 300, Ease::in_out}});
    } else if (name == "wink") {
        tween(TweenField::tilt, {{0.12, 160, Ease::out}, {0.12, hold(0.4), Ease::lin}, {0, 240, Ease::in_out}});
    } else if (name == "yawn") {
        tween(TweenField::sy, {{1.12, 500, Ease::in_out}, {1, 500, Ease::in_out}});
        tween(TweenField::sx, {{0.94, 500, Ease::in_out}, {1, 500, Ease::in_out}});
        later(700, [this] {
            // The end time is left alone, so the closed eye still goes when the emote's d seconds
            // are up.
            eye_override = "closed";
            emit("z", 2);
        });
    } else if (name == "happy") {
        tween(TweenField::blush, {{0.6, 200, Ease::out}, {0, 600, Ease::in_out}});
    } else if (name == "annoyed") {
        // Replaces the end time set above, so this eye lasts 0.8 s whatever d is.
        show_eye("line", 0.8);
    }
}

void PetEngine::set_permanent_emote(std::optional<std::string> name) {
    if (name && name->empty()) {
        name.reset();
    }
    permanent_emote = name;
    // A wink is not worn all the time: mini_behaviour shows it for a moment now and then, so the
    // eye fields are left as they are.
    if (name != "wink") {
        const std::string_view eye = name ? emote_eye(*name) : std::string_view{};
        permanent_eye = eye.empty() ? std::nullopt : std::optional<std::string>(eye);
        if (permanent_eye) {
            eye_override = permanent_eye;
            // Infinity marks an everlasting eye, which update never lets run out. The branch below
            // relies on it to clear only such an eye and let a passing one end by itself.
            eye_override_until = infinity;
        } else if (eye_override_until == infinity) {
            eye_override.reset();
            eye_override_until = 0;
        }
    }
    next_mini = seconds() + 0.8 + rand() * 1.7;
}

void PetEngine::emit(std::string_view type, int count) {
    for (int i = 0; i < count; i++) {
        Particle p;
        p.type = std::string(type);
        // The page reads its random numbers in this order.
        p.x = (rand() - 0.5) * 0.9;
        p.y = -0.7 - rand() * 0.2;
        p.vx = (rand() - 0.5) * 0.35;
        p.vy = -(0.45 + rand() * 0.35);
        // Ages start below zero to stagger the burst: the fourth particle starts at -0.42 and
        // reaches age 0 that many seconds after the first.
        p.age = -0.14 * i;
        p.life = 1.3 + rand() * 0.5;
        p.rotation = rand() * tau;
        p.size = 0.15 + rand() * 0.08;
        if (type == "z") {
            p.x += 0.55;
            p.vx += 0.18;
        }
        particles.push_back(std::move(p));
    }
}

void PetEngine::animate_morph(double target, std::optional<double> duration) {
    const double ms = duration ? *duration : (target > 0.5 ? 550 : 650);
    tween(TweenField::morph, {{target, ms, Ease::in_out}});
}

void PetEngine::reset_morph() {
    // Without this a running tween would overwrite the 0 on the next update.
    stop_tween(TweenField::morph);
    morph = 0;
}

void PetEngine::set_outfit(std::string_view chosen, bool animate) {
    const std::string next = chosen.empty() ? "none" : std::string(chosen);
    if (next == target_outfit) {
        return;
    }
    // target_outfit is what was last asked for, outfit what is worn now; they differ while the old
    // one is still going out.
    target_outfit = next;
    // Also drops the tween's callback, so a change that was interrupted cannot put its own outfit
    // on later.
    stop_tween(TweenField::outfit_presence);
    if (!animate) {
        outfit = next;
        outfit_presence = next == "none" ? 0 : 1;
        return;
    }
    // Called only at presence 0, so the swap is not seen. It keeps its own copy of the name
    // because it may run after set_outfit has returned.
    auto grow = [this, next] {
        outfit = next;
        tween(TweenField::outfit_presence, {{1, 350, Ease::in_out}}, [this] { squash(); });
    };
    if (next == "none") {
        tween(TweenField::outfit_presence, {{0, 180, Ease::in_out}}, [this] { outfit = "none"; });
    } else if (outfit == "none") {
        outfit_presence = 0;
        grow();
    } else {
        // From one outfit to another: 180 ms out, the swap, 350 ms in, then a squash.
        tween(TweenField::outfit_presence, {{0, 180, Ease::in_out}}, grow);
    }
}

// --- the frame step --------------------------------------------------------------------------------

void PetEngine::update(double dt) {
    run_due_timers();
    const double now = seconds();
    const double age = now - born;
    const StateRow& r = *row;
    // The share of the remaining distance to cover in this step. 0.0008 of it is left after one
    // second however the second is cut into frames; at dt = 1/60 the share is about 0.11, and at
    // dt = 0 nothing moves.
    const double k = 1 - std::pow(0.0008, dt);

    advance_tweens();

    // Where to look.
    double a = look_x * 0.62;
    double b = look_y * 0.5;
    // Set when the state decides the gaze itself, which keeps the mini pet's wandering look from
    // replacing it.
    bool own = false;
    if (r.look) {
        // The caller's look still counts, but weakly. Thinking with look_x = 0 gives 0.55 * 0.55 =
        // 0.3025.
        a = a * 0.35 + (*r.look)[0] * 0.55;
        b = b * 0.3 + (*r.look)[1] * 0.5;
        own = true;
    }
    if (r.scans) {
        a = std::sin(2.6 * age) * 0.6;
        b = -0.06;
        own = true;
    }
    if (state == "sleeping") {
        a = 0;
        b = -0.14;
        own = true;
    }
    if (state == "dizzy") {
        a = std::sin(9 * age) * 0.25;
        own = true;
    }
    if (is_mini && !own) {
        if (now >= next_mini_look) {
            const double gx = (rand() * 2 - 1) * 0.88;
            mini_look = {gx, -0.55 + rand()};
            next_mini_look = now + 0.5 + rand() * 1.5;
        }
        a = mini_look[0] * 0.62;
        b = mini_look[1] * 0.5;
    }
    tg_yaw = a;
    tg_pitch = b;
    tg_tilt = r.tilt;

    // Bounce while an approval waits.
    const double oy_target = r.bounces ? -std::abs(std::sin(5.2 * age)) * 0.07 : 0;
    // oy has no stored target, so it is smoothed here, unless a hop holds it.
    if (!is_locked(TweenField::oy)) {
        oy += (oy_target - oy) * k;
    }

    // Breathing.
    if (r.breathes) {
        // Width moves against height, so the body seems to keep its volume: at the top of a
        // full-size breath sy is 1.035 and sx about 0.98.
        const double u = is_mini ? 0.07 : 0.035;
        tg_sy = 1 + std::sin(1.8 * age) * u;
        tg_sx = 1 - std::sin(1.8 * age) * u * 0.57;
    } else if (is_mini) {
        tg_sy = 1 + std::sin(2.2 * age) * 0.04;
        tg_sx = 1 - std::sin(2.2 * age) * 0.02;
    } else {
        tg_sy = 1;
        tg_sx = 1;
    }

    if (is_mini && permanent_emote && now >= next_mini) {
        mini_behaviour(now);
    }

    // Smoothing towards the targets.
    const double k_look = 1 - std::pow(0.0025, dt);
    if (!is_locked(TweenField::yaw)) {
        yaw += (tg_yaw - yaw) * k_look;
    }
    if (!is_locked(TweenField::pitch)) {
        pitch += (tg_pitch - pitch) * k_look;
    }
    if (!is_locked(TweenField::tilt)) {
        tilt += (tg_tilt - tilt) * k;
    }
    if (!is_locked(TweenField::sy)) {
        sy += (tg_sy - sy) * k;
    }
    if (!is_locked(TweenField::sx)) {
        sx += (tg_sx - sx) * k;
    }
    if (!is_locked(TweenField::es)) {
        es += (tg_es - es) * k;
    }
    const double kc = 1 - std::pow(0.002, dt);
    for (std::size_t i = 0; i < 3; i++) {
        col[i] += (target_col[i] - col[i]) * kc;
    }

    // Blinking.
    if (now >= next_blink) {
        // A sleeping or dizzy pet skips the blink, yet the next one is still scheduled, so blinks
        // do not pile up for when it recovers.
        if (state != "sleeping" && state != "dizzy") {
            blink();
            if (rand() < 0.22) {
                // A blink takes 200 ms, so this second one finds the eyes unlocked provided an
                // update came in between to end the first.
                later(230, [this] { blink(); });
            }
        }
        next_blink = now + 2.2 + rand() * 3.2;
    }

    // A passing eye goes back to the everlasting one.
    if (eye_override && now >= eye_override_until) {
        eye_override = permanent_eye;
        eye_override_until = permanent_eye ? infinity : 0;
    }

    // Sleep letters and sweat.
    if (now >= next_ambient) {
        next_ambient = now + 1.3;
        if (r.zz) {
            emit("z", 1);
        }
        if (r.sweat && !is_mini && rand() < 0.5) {
            emit("sweat", 1);
        }
    }

    // Particles.
    for (auto& p : particles) {
        p.age += dt;
    }
    std::erase_if(particles, [](const Particle& p) { return !(p.age < p.life); });

    // The mouth slot's spring.
    const double w = tau / 0.25;
    slot_h_vel += (w * w * (slot_h_target - slot_h) - 2 * 0.6 * w * slot_h_vel) * dt;
    // The swing past closed is cut off at 0, as a slot cannot have a negative height.
    slot_h = std::max(0.0, slot_h + slot_h_vel * dt);

    // Dancing fades in over 0.3 s and out over 0.5 s.
    dancing_level = dancing ? std::min(1.0, dancing_level + dt / 0.3) : std::max(0.0, dancing_level - dt / 0.5);

    // Accessories lag behind turns and hops.
    if (dt > 0) {
        const double u = (yaw - prev_yaw) / dt;
        const double g = (oy - prev_oy) / dt;
        const double jump = std::abs(roll - prev_roll);
        // A jump of more than half a turn in one step is taken for roll_turns' reset from a full
        // turn to 0, not for motion; otherwise it would fling the accessories backwards.
        const double spin = jump > std::numbers::pi ? 0 : (roll - prev_roll) / dt;
        const double c = !is_mini && outfit != "none" && outfit_presence > 0.05 ? 0.18 * spin : 0;
        const double aim_x = clamp(-0.35 * u - 2 * tilt + c, -1, 1);
        const double aim_y = clamp(0.5 * g, -1, 1);
        // Velocity first, then position: a damped spring pulls the accessories towards the aim, so
        // they trail the body and swing slightly past.
        phys_vx += (60 * (aim_x - phys_dx) - 9 * phys_vx) * dt;
        phys_vy += (60 * (aim_y - phys_dy) - 9 * phys_vy) * dt;
        phys_dx += phys_vx * dt;
        phys_dy += phys_vy * dt;
        prev_yaw = yaw;
        prev_oy = oy;
        prev_roll = roll;
    }
}

// Plays one small act of the everlasting emote and sets when the next is due; each path must set
// next_mini, or it would run again on every update. permanent_emote must hold a value, which
// update checks.
void PetEngine::mini_behaviour(double now) {
    auto next = [this, now](double lo, double hi) { next_mini = now + lo + rand() * (hi - lo); };
    const std::string_view emote = *permanent_emote;
    if (emote == "happy") {
        if (is_locked(TweenField::oy)) {
            // A hop is still under way, so it tries again in 0.4 s instead of cutting it off.
            return next(0.4, 0.4);
        }
        tween(TweenField::oy, {{-0.3, 120, Ease::out}, {0.03, 200, Ease::in_out}, {0, 160, Ease::back}});
        tween(TweenField::sy,
              {{0.82, 80, Ease::out}, {1.18, 130, Ease::out}, {0.88, 160, Ease::in_out}, {1, 200, Ease::back}});
        tween(TweenField::sx,
              {{1.15, 80, Ease::out}, {0.88, 130, Ease::out}, {1.06, 160, Ease::in_out}, {1, 200, Ease::back}});
        return next(2.2, 3.4);
    }
    if (emote == "annoyed") {
        if (is_locked(TweenField::yaw)) {
            return next(0.5, 0.5);
        }
        tween(TweenField::yaw, {{-0.65, 50, Ease::out},
                                {0.65, 90, Ease::in_out},
                                {-0.5, 80, Ease::in_out},
                                {0.4, 75, Ease::in_out},
                                {-0.2, 70, Ease::in_out},
                                {0, 140, Ease::out}});
        return next(3, 5.5);
    }
    if (emote == "wink") {
        show_eye("wink", 0.55);
        tween(TweenField::tilt, {{0.13, 100, Ease::out}, {0.13, 320, Ease::lin}, {0, 200, Ease::in_out}});
        return next(2.2, 4.2);
    }
    if (emote == "love") {
        emit("heart", 2);
        tween(TweenField::tilt, {{-0.1, 180, Ease::out}, {0.1, 340, Ease::in_out}, {0, 220, Ease::in_out}});
        return next(2.6, 4.1);
    }
    // Other emotes have no act; this merely puts off the next look.
    return next(3, 5);
}

namespace {

// The fields of a pose, by the page engine's names: what moves continuously and shows.
constexpr std::pair<std::string_view, double PetEngine::*> pose_fields[] = {
    {"yaw", &PetEngine::yaw},
    {"pitch", &PetEngine::pitch},
    {"roll", &PetEngine::roll},
    {"tilt", &PetEngine::tilt},
    {"sx", &PetEngine::sx},
    {"sy", &PetEngine::sy},
    {"ox", &PetEngine::ox},
    {"oy", &PetEngine::oy},
    {"tint", &PetEngine::tint},
    {"es", &PetEngine::es},
    {"badgeS", &PetEngine::badge_s},
    {"outfitPresence", &PetEngine::outfit_presence},
    {"physDx", &PetEngine::phys_dx},
    {"physDy", &PetEngine::phys_dy},
    {"physVx", &PetEngine::phys_vx},
    {"physVy", &PetEngine::phys_vy},
    {"dancingLevel", &PetEngine::dancing_level},
    {"prevYaw", &PetEngine::prev_yaw},
    {"prevOy", &PetEngine::prev_oy},
    {"prevRoll", &PetEngine::prev_roll},
};

}  // namespace

Pose PetEngine::pose() const {
    // Moments are given relative to now, as the adopting engine may count from another zero. An
    // age of 12 s adopted at its 100 s makes born 88.
    const double now = seconds();
    Pose p{.fields = {{"age", now - born}, {"blinkIn", next_blink - now}}, .col = col};
    for (const auto& [name, member] : pose_fields)
        p.fields.emplace_back(name, this->*member);
    return p;
}

void PetEngine::adopt_pose(const Pose& pose) {
    const double now = seconds();
    for (const auto& [name, value] : pose.fields) {
        // A value that is not finite would spread through the smoothing and never leave, so that
        // field keeps what it had. Names that match nothing are passed over too.
        if (!std::isfinite(value))
            continue;
        if (name == "age")
            born = now - value;
        else if (name == "blinkIn")
            next_blink = now + value;
        for (const auto& [known, member] : pose_fields) {
            if (name == known)
                this->*member = value;
        }
    }
    // The colour is taken whole or not at all.
    if (pose.col && std::ranges::all_of(*pose.col, [](double c) { return std::isfinite(c); }))
        col = *pose.col;
    carry_outfit_on();
}

// An adopted pose may hold the outfit partly in or out: the other engine's pet was still putting it
// on, or had just begun to. This pet's own move goes on from there (its current step starts again at
// the adopted presence), or, with none under way, the outfit comes in or goes out the rest of the
// way: otherwise it would keep what it adopted until the outfit next changed, half dressed or bare.
void PetEngine::carry_outfit_on() {
    auto move = std::ranges::find_if(m_tweens, [](const Tween& t) { return t.field == TweenField::outfit_presence; });
    if (move != m_tweens.end()) {
        move->from = outfit_presence;
        move->start = now_ms();
        return;
    }
    // With no move under way, the worn outfit alone decides the end: fully in, or gone for "none".
    const double whole = outfit == "none" ? 0 : 1;
    const double rest = std::abs(whole - outfit_presence);
    // The time shrinks with the distance left: an outfit adopted at presence 0.4 takes 350 * 0.6 =
    // 210 ms more.
    if (rest > 0)
        tween(TweenField::outfit_presence, {{whole, (whole > 0 ? 350 : 180) * rest, Ease::in_out}});
}

// Tests from the busiest answer down, and the first that fits wins. Queued timers and the next
// blink are not looked at, so still means only that nothing moves now; next_timer_due tells when a
// timer will change that.
Motion PetEngine::motion() const {
    const StateRow& r = *row;
    if (dancing || dancing_level > 0.001) {
        return Motion::lively;
    }
    if (std::ranges::any_of(particles, [](const Particle& p) { return !slow_particle(p.type); })) {
        return Motion::lively;
    }
    bool blinking = false;
    for (const auto& t : m_tweens) {
        if (t.field != TweenField::open) {
            return Motion::lively;
        }
        // A blink alone does not make the pet lively. A mini pet's blink is not told apart and
        // ends up as idle.
        blinking = !is_mini;
    }
    // The target is tested as well, because just after gulp the slot has neither height nor speed
    // yet.
    if (slot_h > 0.001 || std::abs(slot_h_vel) > 0.001 || slot_h_target > 0.001) {
        return Motion::lively;
    }
    for (std::size_t i = 0; i < 3; i++) {
        // Less than one step of an 8-bit channel (1/255 is about 0.0039), so the rest of the drift
        // hardly shows.
        if (std::abs(col[i] - target_col[i]) > 0.003) {
            return Motion::lively;
        }
    }
    if (outfit != "none" && std::hypot(phys_vx, phys_vy) > 0.01) {
        return Motion::lively;
    }
    // These pets move without end and their targets keep shifting, so the distance tests below are
    // skipped for them; otherwise breathing or scanning would count as lively for as long as it
    // lasts.
    const bool idle = is_mini || r.bounces || r.scans || r.breathes || r.zz || r.sweat;
    auto far = [](double v, double t) { return std::abs(v - t) > 0.002; };
    const bool turning = !idle && (far(yaw, tg_yaw) || far(pitch, tg_pitch) || far(tilt, tg_tilt));
    if (turning || (!idle && (far(sy, tg_sy) || far(sx, tg_sx) || far(es, tg_es)))) {
        return Motion::lively;
    }
    if (blinking) {
        return Motion::blink;
    }
    // For a pet that is not idle by its state, what can remain here is slow particles, since
    // faster ones were answered above.
    if (idle || !m_tweens.empty() || !particles.empty()) {
        return Motion::idle;
    }
    return Motion::still;
}

}  // namespace pimu::pet_paint
