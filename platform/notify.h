// Platform layer: one desktop notification of the program, shown through the
// freedesktop notification service (org.freedesktop.Notifications on the
// session bus).
//
// A DesktopNotifier owns at most one notification on screen: each Show
// replaces the previous one. Calls never wait for the bus or the service:
// the connect to the bus and every call on it go out asynchronously, and
// their answers arrive through the GLib main loop of the thread that made
// them (the toolkit's loop on the GUI thread). A notification shown while
// the connect is under way waits for it (a newer one replaces it); a bus
// that has not answered the connect within 10 s (stopped, or a socket that
// never answers) is given up, the waiting notification is dropped, and the
// next Show tries again.
//
// No bus, no service or a service that vanished: nothing is shown, nothing
// printed; the trace function gets one line each time the outcome changes
// from shown to not shown (or on the first failure), so a show without a
// service costs one trace line, not one per request. The bus is the one
// named by DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when it
// exists; no bus is ever launched for the program.
//
// Threads: create, use and destroy a notifier on one thread, the one that
// runs the GLib main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

class DesktopNotifier {
public:
    using ClickFn = std::function<void()>;
    using TraceFn = std::function<void(const std::string& line)>;

    // appName and icon go with every notification (icon: a themed icon name
    // or ""). onClick runs when the user clicks the notification, where the
    // service supports actions.
    DesktopNotifier(std::string appName, std::string icon, ClickFn onClick, TraceFn trace);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Shows title and body (plain text; escaped where the service reads
    // markup), replacing this notifier's previous notification.
    void Show(const std::string& title, const std::string& body);

    struct State;

private:
    std::shared_ptr<State> state_;
};
