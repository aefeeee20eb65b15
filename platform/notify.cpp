#include "notify.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A bus that has not answered the connect by then is given up for this
// notification; the next one tries again.
constexpr guint kConnectTimeoutMs = 10000;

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
    bool waiting = false;      // a notification waits for the bus or the capabilities
    std::string waitingTitle, waitingBody;
    // The connect in progress: its number (an answer to an older one is
    // dropped), what cancels it and the source of its time-out.
    unsigned attempt = 0;
    bool connecting = false;
    GCancellable* cancel = nullptr;
    GSource* deadline = nullptr;

    ~State()
    {
        AbandonConnect();
        Disconnect();
    }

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

    static void CloseAndDrop(GDBusConnection* connection)
    {
        // Asynchronous: a bus that no longer reads cannot hold up the caller.
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
    }

    void Disconnect()
    {
        if (!bus)
            return;
        if (subscription)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        subscription = 0;
        CloseAndDrop(bus);
        bus = nullptr;
        capsKnown = false;
        capsAsked = false;
        id = 0;
    }

    // Stops waiting for the connect in progress; its answer, if one still
    // comes, finds a newer attempt number and is thrown away.
    void AbandonConnect()
    {
        if (cancel) {
            g_cancellable_cancel(cancel);
            g_object_unref(cancel);
            cancel = nullptr;
        }
        if (deadline) {
            g_source_destroy(deadline);
            g_source_unref(deadline);
            deadline = nullptr;
        }
        connecting = false;
        ++attempt;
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

    // What an asynchronous answer needs to find its notifier and to tell
    // whether it still concerns the attempt in progress.
    struct Ticket {
        std::weak_ptr<State> state;
        unsigned attempt;
    };

    // Starts the connect to the bus; the answer comes through the calling
    // thread's main loop (OnConnected). The connect itself, authentication
    // and the bus's greeting included, runs away from this thread, so a bus
    // that is stopped or never answers costs the caller nothing; the
    // time-out frees the notifier from waiting for it.
    void StartConnect(const std::shared_ptr<State>& self)
    {
        std::string address = BusAddress();
        if (address.empty()) {
            waiting = false;
            Fail("no session bus");
            return;
        }
        AbandonConnect();
        connecting = true;
        cancel = g_cancellable_new();
        deadline = g_timeout_source_new(kConnectTimeoutMs);
        g_source_set_callback(deadline, OnConnectTimeout, new Ticket{self, attempt},
                              [](gpointer p) { delete static_cast<Ticket*>(p); });
        g_source_attach(deadline, g_main_context_get_thread_default());
        g_dbus_connection_new_for_address(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, OnConnected, new Ticket{self, attempt});
    }

    static gboolean OnConnectTimeout(gpointer data)
    {
        auto* ticket = static_cast<Ticket*>(data);
        std::shared_ptr<State> s = ticket->state.lock();
        if (s && s->connecting && s->attempt == ticket->attempt) {
            // The source ends with this call; AbandonConnect must not
            // destroy it a second time.
            g_source_unref(s->deadline);
            s->deadline = nullptr;
            s->AbandonConnect();
            s->waiting = false;
            s->Fail("session bus: no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
        }
        return G_SOURCE_REMOVE;
    }

    static void OnConnected(GObject*, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        std::shared_ptr<State> s = ticket->state.lock();
        if (!s || !s->connecting || s->attempt != ticket->attempt) {
            if (connection)
                CloseAndDrop(connection);
            g_clear_error(&error);
            return;
        }
        s->AbandonConnect();
        if (!connection) {
            s->waiting = false;
            s->Fail(std::string("session bus: ") + (error ? error->message : "unknown error"));
            g_clear_error(&error);
            return;
        }
        s->bus = connection;
        s->subscription = g_dbus_connection_signal_subscribe(
            connection, nullptr, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
            new std::weak_ptr<State>(s), [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
        if (s->waiting)
            s->Deliver(s);
    }

    // Sends the waiting notification on the open bus, asking the service
    // for its capabilities first when they are not known.
    void Deliver(const std::shared_ptr<State>& self)
    {
        if (capsKnown) {
            waiting = false;
            SendNotify(self, waitingTitle, waitingBody);
        } else if (!capsAsked) {
            AskCapabilities(self);
        }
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
                s->waiting = false;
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
                if (s->waiting)
                    s->Deliver(s);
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
    // A newer notification replaces one still waiting for the bus or for
    // the service's capabilities (does it read markup?).
    s.waitingTitle = title;
    s.waitingBody = body;
    s.waiting = true;
    if (s.bus && !g_dbus_connection_is_closed(s.bus)) {
        s.Deliver(state_);
        return;
    }
    s.Disconnect();
    if (!s.connecting)
        s.StartConnect(state_);
}
