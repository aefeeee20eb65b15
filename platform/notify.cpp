#include "notify.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <gio/gio.h>

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

struct DesktopNotifier::State {
    std::string app, icon;
    ClickFn onClick;
    TraceFn trace;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    guint32 id = 0;            // the notification on screen, 0: none known
    bool capsKnown = false;    // asked the service that answers now
    bool capsAsked = false;
    bool markup = false;
    bool failing = false;      // the last attempt failed (and was traced)
    std::string waitingTitle, waitingBody;

    ~State() { Disconnect(); }

    void Fail(const std::string& why)
    {
        // A later service may give other numbers and capabilities.
        id = 0;
        capsKnown = false;
        if (failing)
            return;
        failing = true;
        if (trace)
            trace("Notification not shown: " + why);
    }

    void Disconnect()
    {
        if (!bus)
            return;
        if (subscription)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        subscription = 0;
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
        bus = nullptr;
        capsKnown = false;
        capsAsked = false;
        id = 0;
    }

    // The session bus without launching one: the address the session
    // announces, else the per-user bus socket.
    static std::string BusAddress()
    {
        const char* env = getenv("DBUS_SESSION_BUS_ADDRESS");
        if (env && *env)
            return env;
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime)
            return "";
        std::string socket = std::string(runtime) + "/bus";
        struct stat st;
        if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return "";
        gchar* escaped = g_dbus_address_escape_value(socket.c_str());
        std::string address = std::string("unix:path=") + escaped;
        g_free(escaped);
        return address;
    }

    bool Connect(const std::shared_ptr<State>& self)
    {
        if (bus && !g_dbus_connection_is_closed(bus))
            return true;
        Disconnect();
        std::string address = BusAddress();
        if (address.empty()) {
            Fail("no session bus");
            return false;
        }
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            Fail(std::string("session bus: ") + (error ? error->message : "unknown error"));
            g_clear_error(&error);
            return false;
        }
        subscription = g_dbus_connection_signal_subscribe(
            bus, nullptr, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
            new std::weak_ptr<State>(self), [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
        return true;
    }

    static std::shared_ptr<State> From(gpointer data)
    {
        auto* weak = static_cast<std::weak_ptr<State>*>(data);
        std::shared_ptr<State> s = weak->lock();
        return s;
    }

    static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* params, gpointer data)
    {
        std::shared_ptr<State> s = From(data);
        if (!s || !s->id)
            return;
        if (strcmp(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            g_variant_get(params, "(u&s)", &id, &action);
            if (id == s->id && s->onClick)
                s->onClick();
        } else if (strcmp(signal, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(params, "(uu)", &id, &reason);
            if (id == s->id)
                s->id = 0;
        }
    }

    void AskCapabilities(const std::shared_ptr<State>& self)
    {
        capsAsked = true;
        g_dbus_connection_call(bus, kService, kPath, kInterface, "GetCapabilities", nullptr,
                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, OnCapabilities,
                               new std::weak_ptr<State>(self));
    }

    static void OnCapabilities(GObject* source, GAsyncResult* result, gpointer data)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::shared_ptr<State> s = From(data);
        delete static_cast<std::weak_ptr<State>*>(data);
        if (s) {
            s->capsAsked = false;
            if (!reply) {
                s->Fail(error ? error->message : "no answer");
            } else {
                GVariantIter* caps = nullptr;
                const gchar* cap = nullptr;
                s->markup = false;
                g_variant_get(reply, "(as)", &caps);
                while (g_variant_iter_loop(caps, "&s", &cap))
                    if (strcmp(cap, "body-markup") == 0)
                        s->markup = true;
                g_variant_iter_free(caps);
                s->capsKnown = true;
                s->SendNotify(s, s->waitingTitle, s->waitingBody);
            }
        }
        if (reply)
            g_variant_unref(reply);
        g_clear_error(&error);
    }

    void SendNotify(const std::shared_ptr<State>& self, const std::string& title, const std::string& body)
    {
        gchar* escaped = markup ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Show");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app.c_str()));
        GVariant* params = g_variant_new("(susssasa{sv}i)", app.c_str(), id, icon.c_str(), title.c_str(), escaped,
                                         &actions, &hints, -1);
        g_free(escaped);
        g_dbus_connection_call(bus, kService, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, OnNotified, new std::weak_ptr<State>(self));
    }

    static void OnNotified(GObject* source, GAsyncResult* result, gpointer data)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::shared_ptr<State> s = From(data);
        delete static_cast<std::weak_ptr<State>*>(data);
        if (s) {
            if (!reply) {
                s->Fail(error ? error->message : "no answer");
            } else {
                g_variant_get(reply, "(u)", &s->id);
                s->failing = false;
            }
        }
        if (reply)
            g_variant_unref(reply);
        g_clear_error(&error);
    }
};

DesktopNotifier::DesktopNotifier(std::string appName, std::string icon, ClickFn onClick, TraceFn trace)
    : state_(std::make_shared<State>())
{
    state_->app = std::move(appName);
    state_->icon = std::move(icon);
    state_->onClick = std::move(onClick);
    state_->trace = std::move(trace);
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::Show(const std::string& title, const std::string& body)
{
    State& s = *state_;
    if (!s.Connect(state_))
        return;
    if (s.capsKnown) {
        s.SendNotify(state_, title, body);
        return;
    }
    // The first notification to a service waits for its capabilities (does
    // it read markup?); a newer one meanwhile replaces the waiting one.
    s.waitingTitle = title;
    s.waitingBody = body;
    if (!s.capsAsked)
        s.AskCapabilities(state_);
}
