// Deckhand's application object. OnInit and OnExit do their work through
// DeckhandInit and DeckhandExit, so the window tests run the very same
// start-up and shutdown around their own application object.
//
// GUI thread only.
#pragma once

#include <string>
#include <vector>

#include <wx/app.h>

class MyApp : public wxApp {
public:
    ~MyApp() override;
    bool OnInit() override;
    int OnExit() override;
};

// Starts the socket library and the session, loads the settings, the layout
// and the main dialog, shows it and starts the network thread. args are the
// command-line arguments after the program name: only the first one is
// looked at ("--debug" in any letter case). debugAddress and debugPort are
// the debug channel's destination (the program passes the broadcast
// default; tests a loopback port). False, after telling the user, when the
// main dialog cannot be loaded.
bool DeckhandInit(const std::vector<std::string>& args, const char* debugAddress, int debugPort);

// Asks the network thread to stop, waits until it has ended, saves the
// settings and stops the socket library. Returns 0.
int DeckhandExit();
