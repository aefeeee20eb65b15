#include "app.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <wx/msgdlg.h>

#include "client_cert.h"
#include "data_folder.h"
#include "debuglog.h"
#include "libstudio.h"
#include "link_guard.h"
#include "platform/access.h"
#include "maindlg.h"
#include "netthread.h"
#include "request_record.h"
#include "resources.h"
#include "screen_reader.h"
#include "settings.h"
#include "sockets3.h"
#include "sys.h"
#include "textfile.h"
#include "threads.h"

namespace {

// The settings file's messages: a real box, owned by no window. They come
// only from start-up and shutdown, on the GUI thread.
void ShowSettingsMessage(const char* text, const char* caption)
{
    wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption), wxOK | wxCENTRE);
}

// Old days go first (the retention comes with the options), then every
// request is recorded as it arrives. A refusal of the disk is said once, on
// the response line and in the trace; the show goes on.
void StartRequestRecord()
{
    const std::string folder = RequestRecordFolder();
    for (const std::string& name : PruneRequestRecord(folder, (int64_t)time(nullptr), RequestRetentionDays()))
        DebugLog("Request record of %s removed (older than %d days)\n", name.c_str(), RequestRetentionDays());
    MainRecorder().Start(folder, [](const std::string& text) {
        DebugLog("%s\n", text.c_str());
        ShowResponse("%s\n", text.c_str());
    });
}

}  // namespace

MyApp::~MyApp()
{
    Studio_Shutdown();
}

bool MyApp::OnInit()
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i].utf8_string());
    return DeckhandInit(args, "255.255.255.255", 3434);
}

int MyApp::OnExit()
{
    return DeckhandExit();
}

bool DeckhandInit(const std::vector<std::string>& args, const char* debugAddress, int debugPort)
{
    Sockets_Startup();
    Studio_Init();
    memset(&gClientSettings, 0, sizeof(gClientSettings));
    quit_requested = false;
    connect_requested = false;
    disconnect_requested = false;
    pending_connection = 0;
    debug_mode = !args.empty() && strcasecmp(args[0].c_str(), "--debug") == 0;
    if (debug_mode)
        OpenDebugChannel(debugAddress, debugPort);
    DebugLog("wxApp::Init()\n");
    DebugLog("Loading config\n");
    SysSetMessageBoxHook(ShowSettingsMessage);
    if (!LoadSettings())
        gClientSettings.beep_on_request = 1;
    // Deckhand's own files move into its folder before anything reads them.
    PrepareDeckhandFolder();
    SetUpClientCertificate(DeckhandDataFolder());
    LinkGuardStart();
    StartRequestRecord();
    LoadClientResources();
    AccessNameMessageBoxesByTitle();
    Studio_SetLogSink(ShowResponse);
    MainUiQueue().SetConsumer(ApplyUiChange, [] {
        if (wxTheApp)
            wxTheApp->CallAfter([] { MainUiQueue().Drain(); });
    });
    MainDlg* dlg = LoadMainDialog();
    if (!dlg) {
        wxMessageBox("Error loading dialog from XRC", "Fatal Error", wxOK);
        return false;
    }
    DebugLog("Main dialog loaded, opening...\n");
    gMainDlg = dlg;
    SetDeckhandIcon(dlg);
    dlg->Show();
    if (wxTheApp)
        wxTheApp->SetTopWindow(dlg);
    if (!StartNetworkThread())
        DebugLog("Could not start the network thread\n");
    return true;
}

int DeckhandExit()
{
    DebugLog("wxApp::OnExit()\n");
    NetRequestQuit();
    while (RunningThreadCount() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    FinishClosingMainDialog();
    // Only now, with the network thread gone, can the sink go without
    // waiting on a session call.
    Studio_SetLogSink(nullptr);
    MainUiQueue().Close();
    // What is still in the list waited until the show ended.
    MainRecorder().EndShow();
    MainRecorder().Stop();
    DebugLog("Saving config...\n");
    SaveSettingsIfChanged();
    LinkGuardStop();
    DebugLog("Bye\n");
    if (debug_mode)
        CloseDebugChannel();
    Sockets_Shutdown();
    return 0;
}
