// The IPC command table: the one doorway through which a page reaches the back end.
//
// A page names a command, passes one JSON object of camelCase arguments and gets exactly one answer:
// JSON, raw bytes, or a plain error text. Each of the 130 rows fixes the command's name, whether its
// body runs on the main thread or as a task on the blocking pool, the only window allowed to call it
// (if any), the managed states it needs and the page values it takes, in declaration order.
//
// Plugging in a body (see command_bodies.cpp for the list and the recipe):
//   commands::Result my_command(commands::Call& call);      // in your module
//   {"my_command", &my_module::my_command},                  // one line in command_bodies.cpp
// or at run time: commands::registry(states)->set_body("my_command", fn).
// Making a managed state reachable by its key, once, before the first call:
//   commands::register_state<Shared>(states, "shared");
// Both live in the application's Registry, a managed state: two applications never share them.
// Giving a record argument its reader (optional; without one the body reads the raw JSON):
//   commands::add_record_reader(states, "Settings", [](const Json& v) -> std::expected<std::any, std::string> {...});
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"
#include "platform/shell.hpp"

namespace pimu::commands {

using Json = nlohmann::ordered_json;

enum class RunsOn { Main, Task };
enum class Guard { None, Settings, Island };
// How the pages' bridge method calls the command: a soft call answers a failure with null (and
// writes one console line), a strict call hands the back end's error text to its caller.
enum class PageCall { Soft, Strict };

// The JSON shapes a page value may be declared with.
enum class Type {
    Text,        // a JSON string
    Boolean,     // true or false
    Number,      // any JSON number, read as a 64-bit float
    Integer,     // a JSON number without fraction that fits 64 bits
    TextList,    // an array of strings
    Object,      // a JSON object
    Record,      // a record of the program, read by its registered reader
    RecordList,  // an array of such records
};

struct Arg {
    std::string_view key;  // camelCase, as the page writes it
    Type type = Type::Text;
    bool optional = false;         // absent and null both mean "not given"
    std::string_view record = {};  // Record and RecordList: the record's name ("Settings", "SessionIn")
};

struct Row {
    std::string_view name;
    RunsOn runs_on = RunsOn::Main;
    Guard guard = Guard::None;
    std::vector<std::string_view> states;  // managed states by key: shared, link, store, desktop, chat
    std::vector<Arg> args;                 // page values in declaration order
    std::string_view owner;                // the area whose module builds the body
    PageCall page_call = PageCall::Soft;   // how the pages' bridge calls it
    std::string_view method = {};          // the bridge's method name when it is not the name in camelCase
};

// The 130 rows, in their fixed order. Defined by app/, which joins the rows each subsystem declares.
[[nodiscard]] const std::vector<Row>& table();
// The row of exactly this name (same length, same bytes), or null.
[[nodiscard]] const Row* find(std::string_view name);
// The name of the pages' bridge method for the row: its own, else the name in camelCase
// ("set_system_languages" -> "setSystemLanguages").
[[nodiscard]] std::string page_method(const Row& row);

// What a body gets: the decoded page values, its states, the application handle and the label of
// the calling window. Getters throw std::logic_error when a body asks for a key its row does not
// declare, for an absent optional value, or with the wrong type; the dispatcher answers that as an
// error, so it shows up as a failed call rather than a crash.
class Call {
public:
    Call(const Row& row, App app, std::string window);
    ~Call();
    Call(Call&&) noexcept;
    Call& operator=(Call&&) = delete;

    [[nodiscard]] const Row& row() const { return *m_row; }
    [[nodiscard]] std::string_view name() const { return m_row->name; }
    [[nodiscard]] const App& app() const { return m_app; }
    [[nodiscard]] const std::string& window() const { return m_window; }

    // False when an optional value was absent or null.
    [[nodiscard]] bool has(std::string_view key) const;
    [[nodiscard]] std::string text(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    [[nodiscard]] double number(std::string_view key) const;
    [[nodiscard]] std::int64_t integer(std::string_view key) const;
    [[nodiscard]] std::vector<std::string> text_list(std::string_view key) const;
    // The value as the page sent it (objects, records); a null value when absent.
    [[nodiscard]] const Json& value(std::string_view key) const;

    // The value the record's registered reader made of a Record argument.
    template <class T>
    [[nodiscard]] const T& record(std::string_view key) const {
        const T* p = std::any_cast<T>(&read_record(key));
        if (!p)
            throw std::logic_error("record argument " + std::string(key) + " holds another type");
        return *p;
    }
    // The values the reader made of a RecordList argument, in the page's order.
    template <class T>
    [[nodiscard]] std::vector<T> records(std::string_view key) const {
        std::vector<T> out;
        for (const auto& one : std::any_cast<const std::vector<std::any>&>(read_record(key)))
            out.push_back(std::any_cast<const T&>(one));
        return out;
    }

    // A managed state the row declares, by its key.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state(std::string_view key) const {
        return std::static_pointer_cast<T>(state_of(key, typeid(T)));
    }

private:
    friend class Decoder;
    std::size_t index_of(std::string_view key) const;
    const std::any& read_record(std::string_view key) const;
    std::shared_ptr<void> state_of(std::string_view key, std::type_index type) const;

    const Row* m_row;
    App m_app;
    std::string m_window;
    std::unique_ptr<Json> m_args;       // the parsed arguments object
    std::vector<const Json*> m_values;  // per declared arg: the value, null when not given
    std::vector<std::any> m_records;    // per declared arg: what a record reader made
    struct HeldState {
        std::type_index type;
        std::shared_ptr<void> ptr;
    };
    std::vector<HeldState> m_states;  // per declared state key, when the body has one
};

// What a body answers on success.
struct Output {
    enum class Kind { Json, Bytes };
    Kind kind = Kind::Json;
    std::string data = "null";  // JSON text, or the raw bytes

    static Output null() { return {}; }
    static Output json(const Json& value);
    static Output bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
};

// A failed body answers its error text unchanged.
using Result = std::expected<Output, std::string>;
using Body = std::function<Result(Call&)>;

// Adapts a module function that answers JSON or an error text to a body's answer.
[[nodiscard]] Result answer(std::expected<Json, std::string> r);

// The bodies the registry starts with. Defined by app/, which joins the bodies each subsystem
// declares (command_bodies.cpp).
[[nodiscard]] std::vector<std::pair<std::string_view, Body>> built_bodies();

// Managed states: the table names them by key; each module says once which type a key stands for.
using StateLookup = std::function<std::shared_ptr<void>(const App&)>;

// The application's command bodies and the types behind the state keys, a managed state. It
// starts with the bodies of command_bodies.cpp; start-up registers the state keys. Any thread.
class Registry {
public:
    Registry();

    // Replaces the body of the named row and returns the one it had (empty: "not built yet").
    // Throws std::invalid_argument for a name that is not in the table.
    Body set_body(std::string_view name, Body body);
    [[nodiscard]] bool has_body(std::string_view name) const;
    // The row's body; null while it is not built yet.
    [[nodiscard]] std::shared_ptr<const Body> body(const Row& row) const;
    // Rows whose body is not built yet, in table order; they answer "<name> is not built yet".
    [[nodiscard]] std::vector<std::string_view> unbuilt() const;

    // Says which type the key stands for and how to find it. Throws std::invalid_argument for a
    // key no row declares; a later registration of a key replaces the earlier one.
    void register_state(std::string_view key, std::type_index type, StateLookup lookup);
    template <class T>
    void register_state(std::string_view key) {
        register_state(key, typeid(T), [](const App& app) { return std::static_pointer_cast<void>(app.state<T>()); });
    }
    struct StateEntry {
        std::type_index type;
        StateLookup lookup;
    };
    // The registration of the key, none when it has none.
    [[nodiscard]] std::optional<StateEntry> state(std::string_view key) const;

private:
    mutable std::shared_mutex m_mutex;
    std::vector<std::shared_ptr<const Body>> m_bodies;  // per row, null: not built yet
    std::map<std::string, StateEntry, std::less<>> m_states;
};

// The registry of `states`, registered with the built bodies the first time it is asked for.
[[nodiscard]] std::shared_ptr<Registry> registry(States& states);

// Registers the key's type in the registry of `states`.
template <class T>
void register_state(States& states, std::string_view key) {
    registry(states)->register_state<T>(key);
}

// Records taken from the page: a reader checks the JSON and converts it. Its error text is the
// description that ends "invalid args `key` for command `name`: ...".
using RecordReader = std::function<std::expected<std::any, std::string>(const Json&)>;

// The application's record readers by record name, a managed state: the modules that own a record
// add its reader at start-up, and the table decodes that record argument with it (without one the
// body reads the raw JSON).
class RecordReaders {
public:
    void add(std::string_view record, RecordReader reader);
    // The reader of `record`; empty when none was added.
    [[nodiscard]] RecordReader find(std::string_view record) const;

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::string, RecordReader, std::less<>> m_readers;
};

// Adds the reader of `record` to the record readers of `states` (registered first when missing).
void add_record_reader(States& states, std::string_view record, RecordReader reader);

// The two window guards; labels are compared byte for byte.
[[nodiscard]] std::expected<void, std::string> require_settings_window(std::string_view label);
[[nodiscard]] std::expected<void, std::string> require_island_window(std::string_view label);

// One call as the shell hands it over.
struct Invocation {
    enum class Payload { Json, Bytes };
    std::string window;  // label of the calling window, from the shell, never from the page
    std::string command;
    Payload payload = Payload::Json;
    std::string args;  // the arguments object as JSON text ("" counts as {}), or the raw bytes
    platform::ReplyFn reply;
};

// True when the name is in the table: the call is then answered exactly once, during this call for
// a main-thread command already on the main thread, else later (posted to the main loop, or as a
// task). False: nothing was done and the reply was not used.
bool dispatch(const App& app, Invocation call);

// "Command {} not found".
[[nodiscard]] std::string not_found_text(std::string_view command);

// The handler start-up installs on the shell: dispatch, and the not-found answer for unknown names.
[[nodiscard]] platform::InvokeHandler invoke_handler(const App& app);

}  // namespace pimu::commands
