// Decoding, guards, dispatch and answers of the command table.
//
// The order of one call never changes: find the row by exact name; on its thread (inline when a
// main-thread command is called on the main thread, posted to the main loop otherwise, or as a
// task on the blocking pool) decode the page values in declaration order, stopping at the first
// failure; look up the declared states; run the window guard; run the body; answer exactly once.
// No failure before the body is logged: they are the page's mistakes, not the program's.
#include "pages/commands.hpp"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace pimu::commands {

namespace {

// `row` must be a reference into table() itself, since the index is the distance from its first
// element: the third row gives 2. A copied Row would give a meaningless index.
std::size_t row_index(const Row& row) {
    return static_cast<std::size_t>(&row - table().data());
}

// The shared pointer keeps the body alive while it runs, even if set_body replaces it in the
// meantime.
std::shared_ptr<const Body> body_of(const App& app, const Row& row) {
    return registry(app.states())->body(row);
}

// ---- texts ------------------------------------------------------------------------------------

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view description) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(description);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

std::string state_missing_text(std::string_view command, std::string_view key) {
    return "state `" + std::string(key) + "` is not available to command `" + std::string(command) + "`";
}

// Gives only the description; page_values puts the key and the command in front of it through
// invalid_args_text.
std::string mismatch(const Json& v, std::string_view expected) {
    return "invalid type: " + json::describe_found(v, json::FoundWording::Arguments) + ", expected " +
           std::string(expected);
}

// Checks one value against its declared type; the error is the reader's description.
std::expected<std::any, std::string> read_value(const App& app, const Arg& arg, const Json& v) {
    // Plain types are only checked here and return an empty any, because the body reads them from
    // the JSON later through Call::text and its siblings. Only records produce a value.
    switch (arg.type) {
        case Type::Text:
            if (!v.is_string())
                return std::unexpected(mismatch(v, "a string"));
            return std::any{};
        case Type::Boolean:
            if (!v.is_boolean())
                return std::unexpected(mismatch(v, "a boolean"));
            return std::any{};
        case Type::Number:
            if (!v.is_number())
                return std::unexpected(mismatch(v, "a number"));
            return std::any{};
        case Type::Integer:
            if (!v.is_number_integer())
                return std::unexpected(mismatch(v, "an integer"));
            // The JSON library keeps non-negative integers as unsigned, so 9223372036854775808
            // gets this far. Without the check, Call::integer would convert it to a negative
            // number; 9223372036854775807 still passes.
            if (v.is_number_unsigned() &&
                v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected("invalid value: integer `" + v.dump() + "`, expected a 64-bit integer");
            return std::any{};
        case Type::TextList:
            if (!v.is_array())
                return std::unexpected(mismatch(v, "a list of strings"));
            // Stops at the first element that is not a string, counting from zero: ["a", 2] fails
            // at index 1. An empty list passes.
            for (std::size_t i = 0; i < v.size(); ++i)
                if (!v[i].is_string())
                    return std::unexpected(mismatch(v[i], "a string") + " at index " + std::to_string(i));
            return std::any{};
        case Type::Object:
            if (!v.is_object())
                return std::unexpected(mismatch(v, "an object"));
            return std::any{};
        case Type::Record:
        case Type::RecordList:
            break;
    }

    // Stays empty when no reader is registered under this name. The value then passes with only
    // its outer shape checked, and Call::read_record throws if the body asks for the converted
    // record.
    RecordReader reader;
    if (auto readers = app.state<RecordReaders>())
        reader = readers->find(arg.record);
    if (arg.type == Type::Record) {
        // A null for an optional argument was already skipped by page_values, so this refuses null
        // for a required record, with or without a reader.
        if (v.is_null())
            return std::unexpected(mismatch(v, arg.record));
        if (!reader)
            return std::any{};
        return reader(v);
    }
    if (!v.is_array())
        return std::unexpected(mismatch(v, "a list of " + std::string(arg.record)));
    if (!reader)
        return std::any{};
    // A list is stored as a vector of any, one per element, whereas a single record is stored as
    // the reader's own any. The body has to unpack the two differently.
    std::vector<std::any> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto one = reader(v[i]);
        if (!one)
            return std::unexpected(one.error() + " at index " + std::to_string(i));
        items.push_back(std::move(*one));
    }
    return std::any(std::move(items));
}

// One shared null, so that Call::value can return a reference even for an argument that was not
// given.
const Json& null_json() {
    static const Json null;
    return null;
}

}  // namespace

// ---- decoding ---------------------------------------------------------------------------------

class Decoder {
public:
    // Fills two vectors parallel to row.args: m_values points at the JSON of each given argument
    // and m_records holds what its reader made. A null pointer means not given. The pointers lead
    // into the document owned by m_args, which sits on the heap so that they stay valid when the
    // Call is moved.
    static std::expected<void, std::string> page_values(Call& call, const Invocation& inv) {
        const Row& row = *call.m_row;
        // A row without arguments ignores what the page sent, so even text that is not JSON causes
        // no failure here.
        if (row.args.empty())
            return {};
        call.m_values.assign(row.args.size(), nullptr);
        call.m_records.assign(row.args.size(), std::any{});

        // Bytes have no keys to look up, so the first required argument fails the call. A row with
        // only optional arguments goes on with none given.
        if (inv.payload == Invocation::Payload::Bytes) {
            for (const Arg& arg : row.args)
                if (!arg.optional)
                    return std::unexpected(bytes_payload_text(row.name, arg.key));
            return {};
        }

        if (inv.args.empty()) {
            call.m_args = std::make_unique<Json>(Json::object());
        } else {
            auto parsed = json::parse(inv.args);
            if (!parsed)
                return std::unexpected("command " + std::string(row.name) +
                                       " received arguments that are not JSON: " + parsed.error());
            call.m_args = std::make_unique<Json>(std::move(*parsed));
        }
        const Json& object = *call.m_args;

        for (std::size_t i = 0; i < row.args.size(); ++i) {
            const Arg& arg = row.args[i];
            const Json* value = nullptr;
            // JSON that is not an object, such as [1], is not an error in itself: each key just
            // looks absent, so the first required argument is reported missing.
            if (object.is_object())
                if (auto it = object.find(arg.key); it != object.end())
                    value = &*it;
            // Null means absent only for an optional argument. For a required one it goes on to
            // read_value and is reported as a wrong type, not as a missing key.
            if (!value || (value->is_null() && arg.optional)) {
                if (arg.optional)
                    continue;
                return std::unexpected(missing_key_text(row.name, arg.key));
            }
            auto read = read_value(call.m_app, arg, *value);
            if (!read)
                return std::unexpected(invalid_args_text(arg.key, row.name, read.error()));
            call.m_values[i] = value;
            call.m_records[i] = std::move(*read);
        }
        return {};
    }

    // Pushes the states in the order of row.states, because state_of uses the same index for both
    // lists. The shared pointers keep the states alive as long as the call.
    static std::expected<void, std::string> states(Call& call) {
        const Row& row = *call.m_row;
        auto reg = registry(call.m_app.states());
        for (std::string_view key : row.states) {
            auto entry = reg->state(key);
            // A key that was not registered and a lookup that yields nothing end in the same
            // error.
            std::shared_ptr<void> ptr = entry ? entry->lookup(call.m_app) : nullptr;
            if (!ptr)
                return std::unexpected(state_missing_text(row.name, key));
            call.m_states.push_back({entry->type, std::move(ptr)});
        }
        return {};
    }
};

// ---- Call -------------------------------------------------------------------------------------

Call::Call(const Row& row, App app, std::string window)
    : m_row(&row), m_app(std::move(app)), m_window(std::move(window)) {}
Call::~Call() = default;
Call::Call(Call&&) noexcept = default;

std::size_t Call::index_of(std::string_view key) const {
    for (std::size_t i = 0; i < m_row->args.size(); ++i)
        if (m_row->args[i].key == key)
            return i;
    // An undeclared key is a mistake in the body, not in the page's message, hence an exception.
    // During a dispatched call, run catches it, logs it and answers with an error.
    throw std::logic_error("command " + std::string(m_row->name) + " declares no argument " + std::string(key));
}

bool Call::has(std::string_view key) const {
    auto i = index_of(key);
    // False for an optional argument sent as null as well as for an absent one. The size test
    // covers a Call whose values have not been decoded.
    return i < m_values.size() && m_values[i] != nullptr;
}

namespace {

// The common gate of the typed getters. It throws if the row declares another type, even when the
// JSON would fit, and if the value was not given; a body must therefore ask has() before reading
// an optional argument.
const Json& given(const Row& row, const std::vector<const Json*>& values, std::size_t i, Type type) {
    const Arg& arg = row.args[i];
    if (arg.type != type)
        throw std::logic_error("argument " + std::string(arg.key) + " of " + std::string(row.name) +
                               " is declared with another type");
    if (i >= values.size() || !values[i])
        throw std::logic_error("argument " + std::string(arg.key) + " of " + std::string(row.name) + " was not given");
    return *values[i];
}

}  // namespace

std::string Call::text(std::string_view key) const {
    return given(*m_row, m_values, index_of(key), Type::Text).get<std::string>();
}

bool Call::boolean(std::string_view key) const {
    return given(*m_row, m_values, index_of(key), Type::Boolean).get<bool>();
}

double Call::number(std::string_view key) const {
    return given(*m_row, m_values, index_of(key), Type::Number).get<double>();
}

std::int64_t Call::integer(std::string_view key) const {
    return given(*m_row, m_values, index_of(key), Type::Integer).get<std::int64_t>();
}

std::vector<std::string> Call::text_list(std::string_view key) const {
    return given(*m_row, m_values, index_of(key), Type::TextList).get<std::vector<std::string>>();
}

// The lenient getter: it does not check the declared type and gives null for an argument that was
// not given. The reference is into the call's own document, so it must not outlive the call.
const Json& Call::value(std::string_view key) const {
    auto i = index_of(key);
    return i < m_values.size() && m_values[i] ? *m_values[i] : null_json();
}

const std::any& Call::read_record(std::string_view key) const {
    auto i = index_of(key);
    const Arg& arg = m_row->args[i];
    if (arg.type != Type::Record && arg.type != Type::RecordList)
        throw std::logic_error("argument " + std::string(key) + " is not a record");
    if (i >= m_values.size() || !m_values[i])
        throw std::logic_error("argument " + std::string(key) + " was not given");
    // The argument was given but read_value had no reader for it. The raw JSON is still available
    // through value().
    if (!m_records[i].has_value())
        throw std::logic_error("no reader is registered for the record " + std::string(arg.record));
    return m_records[i];
}

std::shared_ptr<void> Call::state_of(std::string_view key, std::type_index type) const {
    for (std::size_t i = 0; i < m_row->states.size(); ++i)
        if (m_row->states[i] == key) {
            if (i >= m_states.size())
                throw std::logic_error("state " + std::string(key) + " was not looked up");
            // The stored pointer is void, so this comparison is what protects a later cast. The
            // types must be identical: asking for a base class of the registered type throws.
            if (m_states[i].type != type)
                throw std::logic_error("state " + std::string(key) + " is registered with another type");
            return m_states[i].ptr;
        }
    throw std::logic_error("command " + std::string(m_row->name) + " declares no state " + std::string(key));
}

Output Output::json(const Json& value) {
    return {Kind::Json, json::dump(value)};
}

// Turns a body's outcome into a Result; the error text is passed on unchanged and reaches the page
// as it stands.
Result answer(std::expected<Json, std::string> r) {
    if (!r)
        return std::unexpected(std::move(r.error()));
    return Output::json(*r);
}

// ---- registration -----------------------------------------------------------------------------

Registry::Registry() {
    // One slot per row, in table order, which is what row_index relies on. Rows without a built
    // body keep a null slot.
    m_bodies.resize(table().size());
    for (auto& [name, body] : built_bodies()) {
        const Row* row = find(name);
        if (!row)
            throw std::logic_error("a body for an unknown command: " + std::string(name));
        m_bodies[row_index(*row)] = std::make_shared<const Body>(std::move(body));
    }
}

// Returns the body it replaces, so the caller can put it back later; an empty Body clears the
// slot. Calls that already fetched the old body finish with it.
Body Registry::set_body(std::string_view name, Body body) {
    const Row* row = find(name);
    if (!row)
        throw std::invalid_argument("no command named " + std::string(name));
    std::unique_lock lock(m_mutex);
    auto& slot = m_bodies[row_index(*row)];
    Body previous = slot ? *slot : Body{};
    slot = body ? std::make_shared<const Body>(std::move(body)) : nullptr;
    return previous;
}

bool Registry::has_body(std::string_view name) const {
    const Row* row = find(name);
    return row && body(*row) != nullptr;
}

std::shared_ptr<const Body> Registry::body(const Row& row) const {
    std::shared_lock lock(m_mutex);
    return m_bodies[row_index(row)];
}

// Takes the lock anew for each row, so a set_body running at the same time may or may not show in
// the result.
std::vector<std::string_view> Registry::unbuilt() const {
    std::vector<std::string_view> out;
    for (const Row& row : table())
        if (!body(row))
            out.push_back(row.name);
    return out;
}

void Registry::register_state(std::string_view key, std::type_index type, StateLookup lookup) {
    // Collected from the table once, on the first registration. Checking against it makes a
    // misspelled key fail where it is registered, not later in a call.
    static const std::set<std::string_view> declared = [] {
        std::set<std::string_view> keys;
        for (const Row& row : table())
            keys.insert(row.states.begin(), row.states.end());
        return keys;
    }();
    if (!declared.contains(key))
        throw std::invalid_argument("no command declares the state " + std::string(key));
    std::unique_lock lock(m_mutex);
    // Registering a key again replaces its type and lookup together.
    m_states.insert_or_assign(std::string(key), StateEntry{type, std::move(lookup)});
}

std::optional<Registry::StateEntry> Registry::state(std::string_view key) const {
    std::shared_lock lock(m_mutex);
    auto it = m_states.find(key);
    if (it == m_states.end())
        return std::nullopt;
    // Returns a copy, so the caller runs the lookup after the lock is released, and the lookup may
    // itself use the registry.
    return it->second;
}

std::shared_ptr<Registry> registry(States& states) {
    return states.get_or_make<Registry>();
}

void RecordReaders::add(std::string_view record, RecordReader reader) {
    std::unique_lock lock(m_mutex);
    // A second reader for the same record replaces the first.
    m_readers.insert_or_assign(std::string(record), std::move(reader));
}

RecordReader RecordReaders::find(std::string_view record) const {
    std::shared_lock lock(m_mutex);
    auto it = m_readers.find(record);
    // Handing out a copy lets the reader run without the lock, and an empty one tells read_value
    // that there is none.
    return it == m_readers.end() ? RecordReader{} : it->second;
}

void add_record_reader(States& states, std::string_view record, RecordReader reader) {
    states.get_or_make<RecordReaders>()->add(record, std::move(reader));
}

// ---- guards -----------------------------------------------------------------------------------

std::expected<void, std::string> require_settings_window(std::string_view label) {
    // The label must match exactly. The refusal below is the same for each row with this guard,
    // whatever the command does.
    if (label == "settings")
        return {};
    return std::unexpected("only the settings window may change what the phone can use");
}

std::expected<void, std::string> require_island_window(std::string_view label) {
    if (label == "island")
        return {};
    return std::unexpected("only the island may publish to the phone");
}

// ---- dispatch ---------------------------------------------------------------------------------

namespace {

// Builds the reply but does not send it, which leaves one place, run, where a call is answered.
// Expected failures come back as error replies; exceptions pass through to run.
platform::Reply answer(const App& app, const Row& row, const Invocation& inv) {
    Call call(row, app, inv.window);
    if (auto decoded = Decoder::page_values(call, inv); !decoded)
        return platform::Reply::error(std::move(decoded.error()));

    // A row without a body has nothing to hand its states to; it still decodes and checks its
    // window, so a page sees the same failures before and after the body is plugged in.
    auto body = body_of(app, row);
    if (body)
        if (auto looked_up = Decoder::states(call); !looked_up)
            return platform::Reply::error(std::move(looked_up.error()));

    if (row.guard == Guard::Settings)
        if (auto ok = require_settings_window(call.window()); !ok)
            return platform::Reply::error(std::move(ok.error()));
    if (row.guard == Guard::Island)
        if (auto ok = require_island_window(call.window()); !ok)
            return platform::Reply::error(std::move(ok.error()));

    if (!body)
        return platform::Reply::error(std::string(row.name) + " is not built yet");

    Result result = (*body)(call);
    if (!result)
        return platform::Reply::error(std::move(result.error()));
    if (result->kind == Output::Kind::Bytes)
        return platform::Reply::bytes(std::move(result->data));
    return platform::Reply::json(std::move(result->data));
}

// Runs one call to its end and answers it exactly once, whatever the body does.
void run(const App& app, const Row& row, Invocation& inv) {
    // Only exceptions are logged here. An error that the body returns as its result goes to the
    // page without a log line.
    platform::Reply reply;
    try {
        reply = answer(app, row, inv);
    } catch (const std::exception& e) {
        append_log("commands: " + std::string(row.name) + " failed: " + e.what());
        reply = platform::Reply::error("command " + std::string(row.name) + " failed: " + e.what());
    } catch (...) {
        append_log("commands: " + std::string(row.name) + " failed");
        reply = platform::Reply::error("command " + std::string(row.name) + " failed");
    }
    // Sending has its own try block. Inside the first one, a reply function that throws would look
    // like a failed body and be called a second time.
    try {
        inv.reply(std::move(reply));
    } catch (const std::exception& e) {
        append_log("commands: answering " + std::string(row.name) + " failed: " + e.what());
    } catch (...) {
        append_log("commands: answering " + std::string(row.name) + " failed");
    }
}

// The deferred branches capture the row as a pointer, so it must come from the table and not from
// a temporary, while app is copied and the invocation moved in. The lambdas are mutable because
// run moves the reply out.
void dispatch_row(const App& app, const Row& row, Invocation inv) {
    // Tested before the thread, so a call made on the main thread does not run a Task body there.
    if (row.runs_on == RunsOn::Task) {
        // Nothing keeps the task: it cannot be cancelled and is never waited for.
        app.runtime().spawn_blocking([app, row = &row, inv = std::move(inv)]() mutable { run(app, *row, inv); });
    } else if (app.shell().is_main_thread()) {
        // The body runs to its end before dispatch returns, so the reply may already have been
        // called by then.
        run(app, row, inv);
    } else {
        app.shell().post_main([app, row = &row, inv = std::move(inv)]() mutable { run(app, *row, inv); });
    }
}

}  // namespace

// False means that nothing ran and nothing was answered. The invocation was passed by value and is
// destroyed with its reply, so a caller that wants to answer an unknown command must have kept a
// copy of the reply.
bool dispatch(const App& app, Invocation call) {
    const Row* row = find(call.command);
    if (!row)
        return false;
    dispatch_row(app, *row, std::move(call));
    return true;
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

platform::InvokeHandler invoke_handler(const App& app) {
    return [app](std::string label, std::string command, std::string args, platform::ReplyFn reply) {
        // Looks the row up itself and does not go through dispatch, because it still needs the
        // reply to report an unknown command.
        const Row* row = find(command);
        if (!row) {
            reply(platform::Reply::error(not_found_text(command)));
            return;
        }
        dispatch_row(app, *row,
                     Invocation{std::move(label), std::move(command), Invocation::Payload::Json, std::move(args),
                                std::move(reply)});
    };
}

}  // namespace pimu::commands
