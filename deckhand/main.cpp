#include <stdio.h>

#include <string>

#include "app.h"
#include "extra_options.h"
#include "wxmain.h"
#include "pinstore.h"
#include "program_info.h"
#include "request_record.h"
#include "settings.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace {

void PrintUsage()
{
    printf("Usage: deckhand [--debug | --help | --version]\n"
           "\n"
           "The DJ client: logs in to the station bot's remote-control port, takes\n"
           "the live slot and shows the stream status and listeners' requests.\n"
           "\n"
           "  --debug     also send every trace line as a UDP broadcast to port\n"
           "              3434 of the local network (use it on your own network only)\n"
           "  --help      show this text\n"
           "  --version   show the program's name and version\n"
           "\n"
           "Only the first argument is looked at. This user's files:\n"
           "  settings    %s\n"
           "  pins        %s\n"
           "  options     %s\n"
           "  requests    %sYYYY-MM-DD.csv\n",
           SettingsMainPath().c_str(), PinStore::DefaultPath().c_str(), ExtraOptionsPath().c_str(),
           RequestRecordFolder().c_str());
}

}  // namespace

// wxIMPLEMENT_APP's entry, except that --help and --version need no display
// and that a missing display ends the program with one line and status 1
// (the toolkit's own report is a logged error with a time stamp).
int main(int argc, char** argv)
{
    if (AnswerInfoOption(argc, argv, "deckhand", PrintUsage))
        return 0;
    return RunToolkitApp("deckhand", argc, argv);
}
