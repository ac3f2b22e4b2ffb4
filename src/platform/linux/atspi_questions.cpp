/*
 * Puts single questions to another application's accessible object as raw D-Bus method calls and
 * turns the answers into plain values. Each ask_ function builds a Pending, appends the arguments
 * to its message, sends it and then blocks on the reply, which a matching _from reader unpacks.
 * Where several answers are wanted, the calls are sent before the first one is awaited, so they
 * travel together instead of one round trip after another. A reader checks the D-Bus types before
 * it takes a value out, and failure comes back as an empty optional, a Heard or Pressed value or
 * false, not as an exception.
 */
#include "platform/linux/atspi_questions.hpp"

#include <dbus/dbus.h>

#include <memory>
#include <string_view>

// libatspi's own readers of what its questions bring back, which it exports: an answer read with
// them names the same objects (and keeps the same cache) as libatspi's calls would.
extern "C" {
AtspiAccessible* _atspi_dbus_consume_accessible(DBusMessageIter* iter);
gboolean _atspi_match_rule_marshal(AtspiMatchRule* rule, DBusMessageIter* iter);
}

namespace pimu::platform::atspi {

namespace {

// An application busy under load answers late; one that hangs costs a walk little more than
// this, as the walk stops below an element that does not answer.
constexpr int kAnswerWithinMs = 3000;

// One method call in flight: sent when made, its answer awaited when first asked for.
class Pending {
public:
    // Builds the message but does not send it, so that the caller can append arguments through
    // call() first. libdbus locks a message once it is sent, so nothing may be appended after
    // send().
    Pending(AtspiAccessible* accessible, const char* interface, const char* method, int limit_ms = kAnswerWithinMs)
        : m_limit_ms(limit_ms) {
        AtspiObject& object = accessible->parent;
        // Without a bus, a bus name and a path there is nowhere to send to. m_call then stays
        // null, send() does nothing, reply() gives null and heard() says nothing, so callers need
        // no check of their own beyond the one before appending arguments.
        if (!object.app || !object.app->bus || !object.app->bus_name || !object.path)
            return;
        DBusMessage* call = dbus_message_new_method_call(object.app->bus_name, object.path, interface, method);
        if (!call)
            return;
        m_call = call;
        // Borrowed from the accessible's application without a reference of its own, so the
        // accessible has to outlive this object.
        m_bus = object.app->bus;
    }
    // The destructor gives up references held as raw pointers, so a copy would release them twice.
    // With no move either, users build it in place with optional::emplace or behind a unique_ptr.
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        if (m_call)
            dbus_message_unref(m_call);
        // A call may still be in flight here, as when ask_action_names returns early. Cancelling
        // it makes libdbus drop the answer if it comes later.
        if (m_pending) {
            dbus_pending_call_cancel(m_pending);
            dbus_pending_call_unref(m_pending);
        }
        if (m_reply)
            dbus_message_unref(m_reply);
    }

    // Null when the call could not be built. The message stays owned by this object.
    DBusMessage* call() const { return m_call; }

    // To be called once, after the arguments are in place: a second call would overwrite m_pending
    // and lose the first. On a closed connection libdbus can report success and still leave
    // m_pending null, which is why the other methods test m_pending and not whether send() ran.
    void send() {
        if (m_call && !dbus_connection_send_with_reply(m_bus, m_call, &m_pending, m_limit_ms))
            m_pending = nullptr;
    }

    // The answer; null when the call could not be sent, timed out or was answered with an error.
    DBusMessage* reply() {
        // Blocks on the first request only; later ones find m_reply set. An error answer is kept
        // there too, since unanswered() needs to look at it after this method has returned null
        // for it. The message returned belongs to this object, so whatever is read from it must be
        // copied before the object goes.
        if (m_pending && !m_reply) {
            dbus_pending_call_block(m_pending);
            m_reply = dbus_pending_call_steal_reply(m_pending);
        }
        if (!m_reply || dbus_message_get_type(m_reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN)
            return nullptr;
        return m_reply;
    }
    Heard heard() {
        if (reply())
            return Heard::answer;
        // An error other than NoReply means that the application, or the bus for it, did respond,
        // so it counts as a refusal. A call never sent and one that timed out both count as
        // nothing.
        return !m_pending || unanswered() ? Heard::nothing : Heard::refusal;
    }
    // Whether the call went out and no answer came back: libdbus (or the bus, when the
    // application left) answers NoReply in its place.
    bool unanswered() {
        if (!m_pending)
            return false;
        reply();
        return m_reply && dbus_message_get_type(m_reply) == DBUS_MESSAGE_TYPE_ERROR &&
               dbus_message_is_error(m_reply, DBUS_ERROR_NO_REPLY);
    }

private:
    int m_limit_ms;
    DBusConnection* m_bus = nullptr;
    DBusMessage* m_call = nullptr;
    DBusPendingCall* m_pending = nullptr;
    DBusMessage* m_reply = nullptr;
};

// The number is cast as it came, with no check that it is a role this libatspi knows.
std::optional<AtspiRole> role_from(DBusMessage* reply) {
    dbus_uint32_t role = 0;
    if (!reply || !dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &role, DBUS_TYPE_INVALID))
        return std::nullopt;
    return static_cast<AtspiRole>(role);
}

// The properties of a GetAll answer (a{sv}) that a walk reads.
std::optional<Basics> basics_from(DBusMessage* reply) {
    DBusMessageIter iter, dict;
    if (!reply || !dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    // A property that is absent, or of another type than expected, leaves its field as Basics
    // starts it; only an answer that is no array at all gives nullopt.
    Basics out;
    for (dbus_message_iter_recurse(&iter, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&dict, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
            continue;
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
            continue;
        dbus_message_iter_recurse(&entry, &value);
        // Points into the reply, as the text below does; the values that outlive this function are
        // copied into strings.
        std::string_view name = key;
        int type = dbus_message_iter_get_arg_type(&value);
        if ((name == "Name" || name == "Description") && type == DBUS_TYPE_STRING) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(&value, &text);
            (name == "Name" ? out.name : out.description) = std::string(text ? text : "");
        } else if (name == "ChildCount" && type == DBUS_TYPE_INT32) {
            dbus_int32_t count = 0;
            dbus_message_iter_get_basic(&value, &count);
            out.child_count = count;
        }
    }
    return out;
}

std::optional<Rect> rect_from(DBusMessage* reply) {
    DBusMessageIter iter, box;
    if (!reply || !dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    // GetExtents answers one struct of four integers: x, y, width, height. For instance (10, 20,
    // 300, 40) becomes Rect{10.0, 20.0, 300.0, 40.0}. A struct with fewer integers gives nullopt
    // and not a frame padded with zeros.
    dbus_int32_t v[4] = {};
    dbus_message_iter_recurse(&iter, &box);
    for (auto& n : v) {
        if (dbus_message_iter_get_arg_type(&box) != DBUS_TYPE_INT32)
            return std::nullopt;
        dbus_message_iter_get_basic(&box, &n);
        dbus_message_iter_next(&box);
    }
    return Rect{double(v[0]), double(v[1]), double(v[2]), double(v[3])};
}

// Searches the object's attributes, a dictionary of strings to strings, and stops at the first
// match. A missing attribute and a failed call both give nullopt, while a placeholder that is
// present but empty gives an empty string.
std::optional<std::string> placeholder_from(DBusMessage* reply) {
    DBusMessageIter iter, dict;
    if (!reply || !dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    for (dbus_message_iter_recurse(&iter, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        const char* key = nullptr;
        const char* value = nullptr;
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
            continue;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
            continue;
        dbus_message_iter_get_basic(&entry, &value);
        if (std::string_view(key) == "placeholder-text")
            return std::string(value);
    }
    return std::nullopt;
}

// How many actions a GetActions answer lists: a(sss), their localized names and more.
std::optional<int> action_count_from(DBusMessage* reply) {
    DBusMessageIter iter, list;
    if (!reply || !dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    // Only the structs are counted, their strings are not read. An empty list gives 0, which
    // ask_action_names keeps apart from the nullopt of a failed call.
    int count = 0;
    for (dbus_message_iter_recurse(&iter, &list); dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT;
         dbus_message_iter_next(&list))
        ++count;
    return count;
}

std::optional<std::string> string_from(DBusMessage* reply) {
    const char* text = nullptr;
    if (!reply || !dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) || !text)
        return std::nullopt;
    return std::string(text);
}

// Asking heard() first waits for the answer, so the caller can tell an element with no children
// (answer, no refs) from one that refused or stayed silent.
Children children_from(Pending& call, bool listed) {
    Children out{call.heard(), {}};
    DBusMessage* reply = call.reply();
    DBusMessageIter iter, list;
    if (!reply || !dbus_message_iter_init(reply, &iter))
        return out;
    // GetChildAtIndex answers with one bare reference, the Collection calls with an array of them.
    // A reference that yields no object is left out, so refs can be shorter than the list the
    // application sent.
    if (!listed) {
        if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRUCT)
            if (Ref child = hold(_atspi_dbus_consume_accessible(&iter)))
                out.refs.push_back(std::move(child));
        return out;
    }
    if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
        return out;
    for (dbus_message_iter_recurse(&iter, &list); dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT;)
        if (Ref child = hold(_atspi_dbus_consume_accessible(&list)))  // moves on to the next
            out.refs.push_back(std::move(child));
    return out;
}

}  // namespace

// Takes over the reference the caller holds and adds none; the Ref gives it back through
// g_object_unref. Null makes an empty Ref, so the deleter is never handed a null pointer.
Ref hold(AtspiAccessible* a) {
    return a ? Ref(a, [](AtspiAccessible* p) { g_object_unref(p); }) : nullptr;
}

// Asks for up to count matches of the rule, from the start or, with after set, continuing from
// that object. The last child of one answer can thus be passed as after to fetch the next batch.
Children ask_children(AtspiAccessible* accessible, AtspiAccessible* after, AtspiMatchRule* rule, int count) {
    Pending call(accessible, ATSPI_DBUS_INTERFACE_COLLECTION, after ? "GetMatchesFrom" : "GetMatches");
    if (DBusMessage* message = call.call()) {
        DBusMessageIter iter;
        dbus_message_iter_init_append(message, &iter);
        const char* from = after ? after->parent.path : nullptr;
        if (from)
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_OBJECT_PATH, &from);
        // The arguments must follow the order of the method's signature. GetMatches takes rule,
        // order, count, traverse; GetMatchesFrom takes path, rule, order, tree, count, traverse.
        // Hence the path goes in before the rule, and tree appears in one branch only.
        _atspi_match_rule_marshal(rule, &iter);
        dbus_uint32_t order = ATSPI_Collection_SORT_ORDER_CANONICAL;
        dbus_uint32_t tree = ATSPI_Collection_TREE_RESTRICT_SIBLING;
        dbus_int32_t most = count;
        dbus_bool_t traverse = FALSE;
        if (from)
            dbus_message_append_args(message, DBUS_TYPE_UINT32, &order, DBUS_TYPE_UINT32, &tree, DBUS_TYPE_INT32, &most,
                                     DBUS_TYPE_BOOLEAN, &traverse, DBUS_TYPE_INVALID);
        else
            dbus_message_append_args(message, DBUS_TYPE_UINT32, &order, DBUS_TYPE_INT32, &most, DBUS_TYPE_BOOLEAN,
                                     &traverse, DBUS_TYPE_INVALID);
    }
    call.send();
    return children_from(call, true);
}

Children ask_child_at(AtspiAccessible* accessible, int index) {
    Pending call(accessible, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildAtIndex");
    dbus_int32_t which = index;
    if (call.call())
        dbus_message_append_args(call.call(), DBUS_TYPE_INT32, &which, DBUS_TYPE_INVALID);
    call.send();
    return children_from(call, false);
}

// Reads one state out of the object's whole set; nullopt means that no usable answer came, which
// is not the same as false.
std::optional<bool> ask_state(AtspiAccessible* accessible, AtspiStateType state) {
    Pending call(accessible, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState");
    call.send();
    DBusMessage* reply = call.reply();
    DBusMessageIter iter, words;
    if (!reply || !dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
        return std::nullopt;
    // A bit set over two 32-bit words.
    dbus_message_iter_recurse(&iter, &words);
    for (int word = 0; dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t bits = 0;
        dbus_message_iter_get_basic(&words, &bits);
        // State number 35, for instance, is in word 35 / 32 = 1 at bit 35 % 32 = 3, so the first
        // word is skipped and the second shifted right by 3.
        if (word == static_cast<int>(state) / 32)
            return (bits >> (static_cast<int>(state) % 32)) & 1u;
        dbus_message_iter_next(&words);
    }
    // The answer had too few words to hold this state, which is taken as not set.
    return false;
}

// The frame is always asked for, the placeholder and the text only on request. Each part fails by
// itself: an object without the Text interface still gives its frame.
ItemParts ask_item_parts(AtspiAccessible* accessible, bool placeholder, bool text) {
    Pending extents(accessible, ATSPI_DBUS_INTERFACE_COMPONENT, "GetExtents");
    dbus_uint32_t on_screen = ATSPI_COORD_TYPE_SCREEN;
    if (extents.call())
        dbus_message_append_args(extents.call(), DBUS_TYPE_UINT32, &on_screen, DBUS_TYPE_INVALID);
    std::optional<Pending> attributes, contents;
    if (placeholder)
        attributes.emplace(accessible, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetAttributes");
    if (text) {
        contents.emplace(accessible, ATSPI_DBUS_INTERFACE_TEXT, "GetText");
        // From the start to the end (-1) of the text.
        dbus_int32_t start = 0, end = -1;
        if (contents->call())
            dbus_message_append_args(contents->call(), DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end,
                                     DBUS_TYPE_INVALID);
    }
    // All sends come before the first reply(), which blocks. Moving a reply() up between them
    // would cost a further round trip for each item.
    extents.send();
    if (attributes)
        attributes->send();
    if (contents)
        contents->send();
    ItemParts out;
    out.frame = rect_from(extents.reply());
    if (attributes)
        out.placeholder = placeholder_from(attributes->reply());
    if (contents)
        out.text = string_from(contents->reply());
    return out;
}

Identity ask_identity(AtspiAccessible* accessible, bool with_role) {
    std::optional<Pending> role;
    if (with_role)
        role.emplace(accessible, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole");
    Pending all(accessible, DBUS_INTERFACE_PROPERTIES, "GetAll");
    // libdbus takes the address of a string pointer, not the string itself, so the macro needs a
    // variable to stand in.
    const char* interface = ATSPI_DBUS_INTERFACE_ACCESSIBLE;
    if (all.call())
        dbus_message_append_args(all.call(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
    // Both on their way before either answer is awaited.
    if (role)
        role->send();
    all.send();
    Identity out;
    if (role)
        out.role = role_from(role->reply());
    out.basics = basics_from(all.reply());
    return out;
}

// The position of a name in the result is the action's index, the one ask_action takes. An object
// with no actions gives an empty list, not nullopt.
std::optional<std::vector<std::string>> ask_action_names(AtspiAccessible* accessible) {
    std::optional<int> count;
    {
        Pending actions(accessible, ATSPI_DBUS_INTERFACE_ACTION, "GetActions");
        actions.send();
        count = action_count_from(actions.reply());
    }
    if (!count)
        return std::nullopt;
    // GetActions gives the names in the user's language: each one's own name is asked, all at once.
    std::vector<std::unique_ptr<Pending>> names;
    // With a count of 2 this sends GetName(0) and GetName(1); the loop below reads the answers in
    // that same order, whichever arrives first.
    for (dbus_int32_t i = 0; i < *count; ++i) {
        names.push_back(std::make_unique<Pending>(accessible, ATSPI_DBUS_INTERFACE_ACTION, "GetName"));
        if (names.back()->call())
            dbus_message_append_args(names.back()->call(), DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID);
        names.back()->send();
    }
    std::vector<std::string> out;
    for (auto& name : names) {
        auto said = string_from(name->reply());
        // Skipping a failed name would shift the later ones onto wrong indexes, so the whole list
        // is given up. The calls still in flight are cancelled as names is destroyed.
        if (!said)
            return std::nullopt;
        out.push_back(std::move(*said));
    }
    return out;
}

// The caller sets the limit here, in place of kAnswerWithinMs, and this blocks for up to that
// long.
Pressed ask_action(AtspiAccessible* accessible, int index, std::chrono::milliseconds limit) {
    Pending action(accessible, ATSPI_DBUS_INTERFACE_ACTION, "DoAction", static_cast<int>(limit.count()));
    dbus_int32_t which = index;
    if (action.call())
        dbus_message_append_args(action.call(), DBUS_TYPE_INT32, &which, DBUS_TYPE_INVALID);
    action.send();
    // Has to come before the reply is read: reply() is null for a timeout as well, which would
    // then pass for a refusal. The difference matters because an unanswered request did go out and
    // the action may have run, or may still be running.
    if (action.unanswered())
        return Pressed::unanswered;
    dbus_bool_t done = FALSE;
    DBusMessage* reply = action.reply();
    if (!reply || !dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &done, DBUS_TYPE_INVALID))
        return Pressed::refused;
    return done ? Pressed::done : Pressed::refused;
}

// True only when the application answered that the focus was taken. Unlike ask_action, a timeout,
// an error and a plain no all come back as false.
bool ask_grab_focus(AtspiAccessible* accessible, std::chrono::milliseconds limit) {
    Pending grab(accessible, ATSPI_DBUS_INTERFACE_COMPONENT, "GrabFocus", static_cast<int>(limit.count()));
    grab.send();
    dbus_bool_t done = FALSE;
    DBusMessage* reply = grab.reply();
    return reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &done, DBUS_TYPE_INVALID) && done;
}

}  // namespace pimu::platform::atspi
