#include "platform/linux/atspi_questions.hpp"

#include <dbus/dbus.h>

#include <string_view>

namespace pimu::platform::atspi {

namespace {

// An application busy under load answers late; one that hangs costs a walk little more than
// this, as the walk stops below an element that does not answer.
constexpr int kAnswerWithinMs = 3000;

// One method call in flight: sent when made, its answer awaited when first asked for.
class Pending {
public:
    Pending(AtspiAccessible* accessible, const char* interface, const char* method) {
        AtspiObject& object = accessible->parent;
        if (!object.app || !object.app->bus || !object.app->bus_name || !object.path)
            return;
        DBusMessage* call = dbus_message_new_method_call(object.app->bus_name, object.path, interface, method);
        if (!call)
            return;
        m_call = call;
        m_bus = object.app->bus;
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        if (m_call)
            dbus_message_unref(m_call);
        if (m_pending) {
            dbus_pending_call_cancel(m_pending);
            dbus_pending_call_unref(m_pending);
        }
        if (m_reply)
            dbus_message_unref(m_reply);
    }

    DBusMessage* call() const { return m_call; }

    void send() {
        if (m_call && !dbus_connection_send_with_reply(m_bus, m_call, &m_pending, kAnswerWithinMs))
            m_pending = nullptr;
    }

    // The answer; null when the call could not be sent, timed out or was answered with an error.
    DBusMessage* reply() {
        if (m_pending && !m_reply) {
            dbus_pending_call_block(m_pending);
            m_reply = dbus_pending_call_steal_reply(m_pending);
        }
        if (!m_reply || dbus_message_get_type(m_reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN)
            return nullptr;
        return m_reply;
    }

private:
    DBusConnection* m_bus = nullptr;
    DBusMessage* m_call = nullptr;
    DBusPendingCall* m_pending = nullptr;
    DBusMessage* m_reply = nullptr;
};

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

}  // namespace

Identity ask_identity(AtspiAccessible* accessible, bool with_role) {
    std::optional<Pending> role;
    if (with_role)
        role.emplace(accessible, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole");
    Pending all(accessible, DBUS_INTERFACE_PROPERTIES, "GetAll");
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

}  // namespace pimu::platform::atspi
