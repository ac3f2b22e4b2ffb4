/*
 * Holds the tool rows as data and turns a row's arguments into a JSON Schema on request. The rows
 * are built on the first call to tool_table, kept for the rest of the program and shared by every
 * caller, so the spans and row pointers handed out stay usable. find_tool searches that same table
 * by name. Schemas are not cached: each call to schema assembles a new object from the row, and it
 * passes through one wrapper that fixes the outer shape, whether the argument list was empty or
 * not. To change what a model may send, edit the row, since the schema follows from it.
 */
#include "agent/tools.hpp"

#include <nlohmann/json.hpp>

namespace pimu::agent {

namespace {

// Puts the level before the long description so that rows read well, while ToolSpec stores it
// after; the return line does the reordering. The name and description stay views, not copies, so
// they must point at text that outlives the table, as the string literals below do. The argument
// list is moved in.
ToolSpec row(std::string_view name, std::uint8_t level, std::string_view description, std::vector<ToolArg> args) {
    return {name, description, level, std::move(args)};
}

// General tools (1-14), memory tools (15-18), then the tools that act on the computer (19-43).
std::vector<ToolSpec> build_table() {
    // clang-format off
    return {
        row("open_app", 1,
            "Open an app installed on this computer by its name (\"Spotify\", \"Calculator\", \"VS Code\", \"WhatsApp\"). Brings it forward if it is already open.",
            {{.name = "name", .type = "string", .required = true, .description = "The app's name, as in the Start menu."}}),
        row("open_url", 1,
            "Open a web page in the browser. Optionally in a given browser: chrome, edge or firefox.",
            {{.name = "url", .type = "string", .required = true, .description = "A full http:// or https:// address."}, {.name = "browser", .type = "string", .enums = {"default", "chrome", "edge", "firefox"}}}),
        row("search_web", 1,
            "Search the web in the browser: Google by default, or on YouTube, Bing, DuckDuckGo, Wikipedia, Amazon or Flipkart.",
            {{.name = "query", .type = "string", .required = true}, {.name = "site", .type = "string", .enums = {"google", "youtube", "bing", "duckduckgo", "wikipedia", "amazon", "flipkart"}}}),
        row("media_control", 0,
            "Play, pause or skip what is playing: Spotify, or a video in the browser or a player.",
            {{.name = "action", .type = "string", .required = true, .enums = {"play_pause", "next", "previous"}}, {.name = "player", .type = "string", .enums = {"spotify", "video"}, .description = "Spotify, or any other player (browser video, VLC…). Default: spotify."}}),
        row("set_volume", 0,
            "Set the computer's speaker volume (0–100), or mute / unmute it.",
            {{.name = "percent", .type = "number", .bounds = ToolArg::Bounds{0, 100}}, {.name = "mute", .type = "boolean"}}),
        row("list_open_apps", 0,
            "List the app windows open right now (app and window title).",
            {}),
        row("focus_app", 1,
            "Bring an open app's window to the front, by app name or a word of its window title.",
            {{.name = "name", .type = "string", .required = true}}),
        row("open_folder", 1,
            "Open one of the user's folders in File Explorer.",
            {{.name = "folder", .type = "string", .required = true, .enums = {"desktop", "documents", "downloads", "pictures", "music", "videos", "home"}}}),
        row("play_on_youtube", 1,
            "Play a song or video: opens YouTube's results for the search in the browser and starts the first video.",
            {{.name = "query", .type = "string", .required = true, .description = "What to play: a song, an artist, a video."}}),
        row("read_screen", 1,
            "Read the window in front (a web page in the browser, or any app): its title and a numbered list of what can be clicked — buttons, links, boxes, tabs. Use it before click_on.",
            {}),
        row("click_on", 1,
            "Click a button, link, box or tab in the window in front, by its number from the last read_screen or by its name (\"Play\", \"Sign in\", \"Next\").",
            {{.name = "target", .type = "string", .required = true, .description = "The number from read_screen, or the name on the button or link."}}),
        row("scroll", 1,
            "Scroll the window in front up or down.",
            {{.name = "direction", .type = "string", .required = true, .enums = {"up", "down"}}, {.name = "amount", .type = "integer", .bounds = ToolArg::Bounds{1, 20}, .description = "Wheel notches, 3 by default."}}),
        row("type_text", 1,
            "Type text into the window in front, as if on the keyboard. Never used for passwords: it refuses when a password box has the focus.",
            {{.name = "text", .type = "string", .required = true}}),
        row("press_keys", 1,
            "Press a key or a shortcut in the window in front: \"enter\", \"ctrl+t\", \"ctrl+l\", \"alt+tab\", \"space\", \"down\"…",
            {{.name = "keys", .type = "string", .required = true}}),
        row("remember", 0,
            "Remember a short fact about the user for every future conversation (their name, likes, routines, where things are). Use it when they tell you something worth keeping or say \"remember…\".",
            {{.name = "fact", .type = "string", .required = true, .description = "One short sentence, e.g. \"Likes lo-fi music while working\"."}, {.name = "category", .type = "string", .enums = {"Instructions", "Identity", "Career", "Projects", "Preferences", "Notes"}, .description = "Instructions for rules the user wants you to follow; otherwise what the fact is about."}}),
        row("remember_last", 0,
            "Save the last question and answer of this chat to memory, when the user says \"remember this\" or \"remember what we just talked about\".",
            {}),
        row("recall", 0,
            "List everything remembered about the user.",
            {}),
        row("forget", 1,
            "Forget remembered facts that contain the given words.",
            {{.name = "about", .type = "string", .required = true}}),
        row("daily_brief", 0,
            "The user's day: today's calendar events and the reminders due today, for \"my day\", \"brief me\", \"what's on today\".",
            {}),
        row("get_selection", 0,
            "The text selected in the app in front. To rewrite, fix, shorten or translate it in place: read it here, then type_text the new version (typing replaces the selection).",
            {}),
        row("spotify_play", 0,
            "Play music in the Spotify app: a song, artist, album, playlist or mood (\"tavi orlen\", \"lo-fi\"), or just resume with an empty query. Use this, never YouTube, when the user says Spotify.",
            {{.name = "query", .type = "string"}}),
        row("take_screenshot", 0,
            "Save a screenshot as a PNG file the user keeps (not sent to you), in the screenshot folder the user chose in Pimu's settings. area: the whole screen, the front window, or an area the user drags. folder: leave it empty; a shot never goes anywhere else.",
            {{.name = "area", .type = "string", .enums = {"screen", "window", "selection"}}, {.name = "folder", .type = "string"}}),
        row("see_screen", 1,
            "Take a screenshot of the screen and look at it, for anything visual: \"what's on my screen\", a chart, an error dialog, a photo. Prefer read_screen to find buttons to click.",
            {}),
        row("system_status", 0,
            "This Mac's battery and charging, Wi-Fi network, free disk space, dark or light mode, the app in front, and uptime.",
            {}),
        row("set_appearance", 1,
            "Switch the Mac to dark mode, light mode, or toggle it.",
            {{.name = "mode", .type = "string", .required = true, .enums = {"dark", "light", "toggle"}}}),
        row("set_brightness", 1,
            "Turn the display brightness up or down by a few steps (1 step ≈ 6 %).",
            {{.name = "direction", .type = "string", .required = true, .enums = {"up", "down"}}, {.name = "steps", .type = "integer", .bounds = ToolArg::Bounds{1, 16}}}),
        row("lock_screen", 1,
            "Lock the Mac.",
            {}),
        row("sleep_display", 1,
            "Turn the display off now (the Mac keeps running).",
            {}),
        row("set_wifi", 1,
            "Turn Wi-Fi on or off.",
            {{.name = "on", .type = "boolean", .required = true}}),
        row("window_layout", 1,
            "Move and resize the window in front: left or right half, top or bottom half, maximize, or center.",
            {{.name = "layout", .type = "string", .required = true, .enums = {"left", "right", "top", "bottom", "maximize", "center"}}}),
        row("hide_app", 1,
            "Hide an app's windows (⌘H).",
            {{.name = "name", .type = "string", .required = true}}),
        row("quit_app", 2,
            "Quit an app. It may ask to save unsaved work.",
            {{.name = "name", .type = "string", .required = true}}),
        row("list_shortcuts", 0,
            "List the user's Apple Shortcuts (their own automations).",
            {}),
        row("run_shortcut", 1,
            "Run one of the user's Apple Shortcuts by its exact name (see list_shortcuts). Great for Focus modes, smart home, and their own automations.",
            {{.name = "name", .type = "string", .required = true}}),
        row("create_note", 1,
            "Make a new note in Apple Notes.",
            {{.name = "title", .type = "string", .required = true}, {.name = "body", .type = "string"}}),
        row("create_reminder", 1,
            "Add a reminder in Apple Reminders, optionally due at a time (\"YYYY-MM-DD HH:MM\", local time).",
            {{.name = "title", .type = "string", .required = true}, {.name = "due", .type = "string"}}),
        row("create_event", 1,
            "Add an event to the user's calendar: a title, a start (\"YYYY-MM-DD HH:MM\", local time) and a length in minutes (60 by default).",
            {{.name = "title", .type = "string", .required = true}, {.name = "start", .type = "string", .required = true}, {.name = "minutes", .type = "integer", .bounds = ToolArg::Bounds{5, 1440}}}),
        row("get_clipboard", 1,
            "Read the text on the clipboard.",
            {}),
        row("set_clipboard", 1,
            "Put text on the clipboard.",
            {{.name = "text", .type = "string", .required = true}}),
        row("find_files", 0,
            "Find files by name in the user's Desktop, Documents and Downloads (Spotlight). Returns their paths.",
            {{.name = "query", .type = "string", .required = true}}),
        row("open_file", 1,
            "Open a file or folder in the user's home folder with its default app (a path from find_files, or ~/…).",
            {{.name = "path", .type = "string", .required = true}}),
        row("run_applescript", 2,
            "Run an AppleScript to control any Mac app that has no tool of its own (Finder, Music, Safari tabs, System Events…). The user sees the exact script and must allow it every time. Never for sending messages or email.",
            {{.name = "script", .type = "string", .required = true}}),
        row("run_shell", 2,
            "Run a shell command (zsh, from the home folder, 30 s limit) when nothing else can do it: file chores, system info, developer tools. The user sees the exact command and must allow it every time. Never sudo, never destructive.",
            {{.name = "command", .type = "string", .required = true}}),
    };
    // clang-format on
}

// A template because callers bring their required names either as an initializer_list or as a
// vector, and the body needs nothing more than a loop over them. Both object_schema overloads and
// empty_schema end here, so the outer shape is decided in one place.
template <class Names>
Json wrap(Json properties, const Names& required) {
    // Json is an ordered type that writes keys in the order they were first set. The order of the
    // assignments below is therefore the order in the output, and moving one of them changes the
    // text of every schema.
    Json schema = Json::object();
    schema["type"] = "object";
    // The parameter is this function's own copy, so it can be moved from. It must already be a
    // JSON object, possibly an empty one, because nothing here checks its kind.
    schema["properties"] = std::move(properties);
    // Starting from an explicit array makes an empty list come out as [] and not as null, which a
    // default-constructed Json would give.
    Json names = Json::array();
    // The names keep the caller's order. They are neither deduplicated nor compared with the keys
    // of the properties object, so a misspelled name would demand an argument that the schema does
    // not describe.
    for (std::string_view n : required)
        names.push_back(std::string(n));
    schema["required"] = std::move(names);
    // With this set to false, a validator rejects an argument that the properties do not list, so
    // a new argument has to be added to its row before a call with it can validate.
    schema["additionalProperties"] = false;
    return schema;
}

}  // namespace

// Translates the argument list into properties one by one and collects the required names on the
// side. For scroll, "direction" becomes a string with the enum ["up", "down"], "amount" an integer
// with minimum 1 and maximum 20 plus its description, and the required list is ["direction"].
Json ToolSpec::schema() const {
    // A shortcut for rows without arguments, such as lock_screen. The loop below would arrive at
    // the same schema, with empty properties and an empty required list.
    if (args.empty())
        return empty_schema();
    Json properties = Json::object();
    // These are views into the row's argument names. They need to last only until object_schema
    // has copied them into JSON strings at the end of this method.
    std::vector<std::string_view> required;
    // Arguments appear in the schema in the order the row lists them, because the properties
    // object is ordered too.
    for (const auto& a : args) {
        Json p = Json::object();
        p["type"] = std::string(a.type);
        // A list of allowed values takes precedence over bounds: an argument given both would get
        // only the enum. In the table each argument has at most one of the two, with enums on
        // strings and bounds on numbers and integers.
        if (!a.enums.empty()) {
            // The allowed values are copied as strings in the row's order, so this branch suits
            // only arguments of type "string". For set_appearance it yields ["dark", "light",
            // "toggle"].
            Json values = Json::array();
            for (auto v : a.enums)
                values.push_back(std::string(v));
            p["enum"] = std::move(values);
        } else if (a.bounds) {
            // JSON Schema counts both ends as allowed, so the percent of set_volume may be exactly
            // 0 or exactly 100. The limits are whole numbers even where the argument's type is
            // "number".
            p["minimum"] = a.bounds->minimum;
            p["maximum"] = a.bounds->maximum;
        }
        // An argument without a description gets no "description" key at all, so the model has to
        // rely on the name, the type and the tool's own text.
        if (!a.description.empty())
            p["description"] = std::string(a.description);
        // The argument's name is the key, so names must be unique within a row: a second argument
        // with the same name would replace the first. The finished object is moved in and must not
        // be used after this line.
        properties[std::string(a.name)] = std::move(p);
        // Being required is not recorded on the property itself; JSON Schema expects it in a
        // separate list beside the properties. An optional argument therefore shows up only in the
        // properties, as "mute" of set_volume does.
        if (a.required)
            required.push_back(a.name);
    }
    // The names are in a vector, so this picks the vector overload, which adds the outer wrapper.
    return object_schema(std::move(properties), required);
}

// The span refers to the static vector and owns nothing, so callers may keep it but must not
// expect a copy.
std::span<const ToolSpec> tool_table() {
    // A function-local static is initialised on the first call, and the language guarantees this
    // happens once even when several threads arrive together. Being const, the vector never
    // reallocates afterwards, which would leave earlier spans and row pointers dangling.
    static const std::vector<ToolSpec> table = build_table();
    return table;
}

// A plain scan from the first row, which is cheap for a table of this size. The result points into
// the shared table, so the caller must not delete it.
const ToolSpec* find_tool(std::string_view name) {
    // The first match wins, so a second row with the same name could never be found here although
    // it would still appear in the list.
    for (const auto& t : tool_table())
        if (t.name == name)
            return &t;
    // A name that differs only in case, such as "Open_App", ends here as well, so callers have to
    // test for null before using the row.
    return nullptr;
}

// Takes a list of names written out in braces at the call, without building a vector for it.
Json object_schema(Json properties, std::initializer_list<std::string_view> required) {
    return wrap(std::move(properties), required);
}

// Takes names gathered at run time, as ToolSpec::schema does while it walks the arguments.
Json object_schema(Json properties, const std::vector<std::string_view>& required) {
    return wrap(std::move(properties), required);
}

// The list type is spelled out because a template parameter cannot be deduced from bare braces.
// The result is {"type":"object","properties":{},"required":[],"additionalProperties":false}.
Json empty_schema() {
    return wrap(Json::object(), std::initializer_list<std::string_view>{});
}

}  // namespace pimu::agent
