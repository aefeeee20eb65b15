// Two real deckhand programs of one user (the same home and data folder)
// on an X server of the test's own. Each is driven with real key events
// (XTest): Alt+C opens the connection manager, Alt+N asks for a new
// connection's name, typed and sent with Enter, Alt+X leaves the manager;
// each is closed through its window's close request, as a window manager
// sends it. The settings file is read back after each exit: a Deckhand that
// changed nothing leaves what the other one saved; of two that changed it,
// the last to close wins.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "session_util.h"
#include "settings.h"
#include "support_test_util.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

Display* g_x = nullptr;
std::string g_work;  // the programs' working folder and their logs

bool WaitFor(const std::function<bool()>& cond, double seconds = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        usleep(20 * 1000);
    }
    return true;
}

// The viewable top-level window of process pid titled title, or 0. With no
// window manager the toplevels are the root window's own children.
Window FindWindow(pid_t pid, const std::string& title)
{
    Atom pidAtom = XInternAtom(g_x, "_NET_WM_PID", False);
    Window root, parent, *kids = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(g_x, DefaultRootWindow(g_x), &root, &parent, &kids, &n))
        return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        bool ours = XGetWindowProperty(g_x, kids[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                       &after, &data) == Success &&
                    data && items == 1 && (pid_t) * reinterpret_cast<unsigned long*>(data) == pid;
        if (data)
            XFree(data);
        if (!ours)
            continue;
        XWindowAttributes attrs;
        char* name = nullptr;
        if (XGetWindowAttributes(g_x, kids[i], &attrs) && attrs.map_state == IsViewable &&
            XFetchName(g_x, kids[i], &name) && name && title == name)
            found = kids[i];
        if (name)
            XFree(name);
    }
    if (kids)
        XFree(kids);
    return found;
}

// Gives w the keyboard, as a click on it would.
bool Focus(Window w)
{
    XRaiseWindow(g_x, w);
    XSetInputFocus(g_x, w, RevertToParent, CurrentTime);
    XSync(g_x, False);
    return WaitFor([&] {
        Window focus;
        int revert;
        XGetInputFocus(g_x, &focus, &revert);
        return focus == w;
    }, 10);
}

void PressKey(KeySym key, KeySym modifier = NoSymbol)
{
    KeyCode modCode = modifier == NoSymbol ? 0 : XKeysymToKeycode(g_x, modifier);
    KeyCode code = XKeysymToKeycode(g_x, key);
    if (modCode)
        XTestFakeKeyEvent(g_x, modCode, True, 0);
    XTestFakeKeyEvent(g_x, code, True, 0);
    XTestFakeKeyEvent(g_x, code, False, 0);
    if (modCode)
        XTestFakeKeyEvent(g_x, modCode, False, 0);
    XSync(g_x, False);
}

// One running deckhand program; its output goes to <work>/<name>.out.
class Deckhand {
public:
    explicit Deckhand(std::string name) : name_(std::move(name)) {}
    ~Deckhand()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Start()
    {
        std::string out = Log();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char* argv[] = {const_cast<char*>(DECKHAND_PATH), nullptr};
        int rc = posix_spawn(&pid_, DECKHAND_PATH, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        main_ = 0;
        return WaitFor([&] { return (main_ = FindWindow(pid_, "Stagehand Client 3.0/Win32")) != 0; });
    }

    // Adds a saved connection through the connection manager, by keys only.
    void AddConnection(const std::string& name)
    {
        SCOPED_TRACE(name_);
        ASSERT_TRUE(Focus(main_));
        PressKey(XK_c, XK_Alt_L);
        Window manager = 0, ask = 0;
        ASSERT_TRUE(WaitFor([&] { return (manager = FindWindow(pid_, "Connection Manager")) != 0; }))
            << "Alt+C opened no connection manager";
        ASSERT_TRUE(Focus(manager));
        PressKey(XK_n, XK_Alt_L);
        ASSERT_TRUE(WaitFor([&] { return (ask = FindWindow(pid_, "New Connection")) != 0; }))
            << "Alt+N asked for no name";
        ASSERT_TRUE(Focus(ask));
        for (char c : name)
            PressKey(XStringToKeysym(std::string(1, c).c_str()));
        PressKey(XK_Return);
        ASSERT_TRUE(WaitFor([&] { return FindWindow(pid_, "New Connection") == 0; })) << "Enter did not send";
        ASSERT_TRUE(Focus(manager));
        PressKey(XK_x, XK_Alt_L);
        ASSERT_TRUE(WaitFor([&] { return FindWindow(pid_, "Connection Manager") == 0; }))
            << "Alt+X did not leave the manager";
    }

    // Asks the main window to close and waits for the program to end.
    void Close()
    {
        SCOPED_TRACE(name_);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = main_;
        e.xclient.message_type = XInternAtom(g_x, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(g_x, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(g_x, main_, False, NoEventMask, &e);
        XSync(g_x, False);
        int status = 0;
        ASSERT_TRUE(WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }))
            << "did not end: " << ReadWholeFile(Log());
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << ": " << ReadWholeFile(Log());
    }

    std::string Log() const { return g_work + "/" + name_ + ".out"; }

private:
    std::string name_;
    pid_t pid_ = -1;
    Window main_ = 0;
};

struct FileState {
    std::string bytes;
    ino_t inode = 0;
};

FileState Stored()
{
    FileState s;
    struct stat st;
    if (stat(SettingsMainPath().c_str(), &st) == 0)
        s.inode = st.st_ino;
    s.bytes = ReadWholeFile(SettingsMainPath());
    return s;
}

// The names of the saved connections, as the file holds them.
std::vector<std::string> StoredNames()
{
    std::vector<std::string> names;
    memset(&gClientSettings, 0, sizeof(gClientSettings));
    if (!LoadSettings())
        return {"(no file)"};
    for (const ConnectionEntry& e : gClientSettings.connections)
        if (e.name[0])
            names.emplace_back(e.name, strnlen(e.name, sizeof(e.name)));
    return names;
}

class TwoProgramsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_x)
            GTEST_SKIP() << "no display";
        WriteFirstRecord();
    }
    // The one saved connection both programs start with.
    void WriteFirstRecord()
    {
        unlink(SettingsMainPath().c_str());
        memset(&gClientSettings, 0, sizeof(gClientSettings));
        ConnectionEntry& e = gClientSettings.connections[0];
        strcpy(e.name, "Practice");
        strcpy(e.host, "127.0.0.1");
        e.port = 10001;
        e.mode = 2;
        strcpy(e.user, "mira");
        strcpy(e.password, "practice-pw");
        gClientSettings.beep_on_request = 1;
        ASSERT_TRUE(SaveSettings());
    }
};

TEST_F(TwoProgramsTest, OneThatChangedNothingLeavesTheOthersChange)
{
    Deckhand a("a"), b("b");
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    a.AddConnection("alpha");
    a.Close();
    FileState afterA = Stored();
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Practice", "alpha"}));
    b.Close();
    FileState afterB = Stored();
    // Not written again at all: the same bytes in the same file.
    EXPECT_EQ(afterB.inode, afterA.inode);
    EXPECT_TRUE(afterB.bytes == afterA.bytes);
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Practice", "alpha"}));
    EXPECT_NE(ReadWholeFile(b.Log()).find("Config unchanged, not saved\n"), std::string::npos)
        << ReadWholeFile(b.Log());
}

TEST_F(TwoProgramsTest, OfTwoThatChangedItTheLastToCloseWins)
{
    for (bool aLast : {false, true}) {
        SCOPED_TRACE(aLast ? "a closes last" : "b closes last");
        WriteFirstRecord();
        Deckhand a("a"), b("b");
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(b.Start());
        a.AddConnection("alpha");
        b.AddConnection("bravo");
        (aLast ? b : a).Close();
        EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Practice", aLast ? "bravo" : "alpha"}));
        (aLast ? a : b).Close();
        EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Practice", aLast ? "alpha" : "bravo"}));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // One home, data folder and working folder for both programs; a display
    // of this process alone (without Xvfb, the shared one).
    TempFolder work;
    g_work = work.path();
    const char* folders[][2] = {{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                                {"XDG_DATA_HOME", "share"}};
    for (auto& f : folders) {
        std::string path = g_work + "/" + f[1];
        mkdir(path.c_str(), 0700);
        setenv(f[0], path.c_str(), 1);
    }
    if (chdir(g_work.c_str()) != 0)
        return 1;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GDK_BACKEND", "x11", 1);
    sessiontest::PrivateDisplay display;
    if (!display.Start())
        fprintf(stderr, "no private X server; using DISPLAY=%s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    int xtest[4];
    if (getenv("DISPLAY") && *getenv("DISPLAY")) {
        g_x = XOpenDisplay(nullptr);
        // A window may go between listing it and reading it; that is no
        // error for the searches here.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        if (!g_x || !XTestQueryExtension(g_x, &xtest[0], &xtest[1], &xtest[2], &xtest[3])) {
            fprintf(stderr, "the display cannot be opened or has no XTest\n");
            return 1;
        }
    }
    int rc = RUN_ALL_TESTS();
    if (g_x)
        XCloseDisplay(g_x);
    return rc;
}
