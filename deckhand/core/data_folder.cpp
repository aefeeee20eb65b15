/*
 * Creates Deckhand's private data folder and moves the known files into it from the older folder,
 * with one rename each. The two-argument form does the work and returns the lines it logged. The
 * no-argument form supplies the system's folders and does nothing when no old folder is known.
 */
#include "data_folder.h"

#include <cerrno>
#include <cstring>

#include "appendfile.h"
#include "debuglog.h"
#include "sys.h"
#include "sysfile.h"
#include "textfile.h"

const char* const kMovedDeckhandFiles[3] = {"deckhand_pins.txt", "deckhand_options.txt", "client.pem"};

std::vector<std::string> PrepareDeckhandFolder(const std::string& oldFolder, const std::string& newFolder)
{
    std::vector<std::string> trace;
    auto say = [&](const std::string& line) {
        DebugLog("%s\n", line.c_str());
        trace.push_back(line);
    };
    if (!SysMakePrivateFolder(newFolder.c_str())) {
        say("Cannot make Deckhand's folder " + newFolder + ": " + strerror(errno));
        return trace;
    }
    // The result is not checked, so a failure here does not stop the moves.
    SysMakePrivateFolder((newFolder + "requests").c_str());
    for (const char* name : kMovedDeckhandFiles) {
        const std::string from = oldFolder + name;
        const std::string to = newFolder + name;
        // When the stat fails, no line is logged for that file.
        if (!SysFileStat(from.c_str(), nullptr))
            continue;
        if (SysRenameNoReplace(from.c_str(), to.c_str())) {
            say("Moved " + from + " to " + to);
        } else if (errno == EEXIST) {
            say("Left " + from + " where it is: " + to + " is used");
        } else {
            say("Cannot move " + from + " to " + to + ": " + strerror(errno));
        }
    }
    return trace;
}

void PrepareDeckhandFolder()
{
    const std::string oldFolder = UserAppDataFolder();
    if (oldFolder.empty())
        return;
    PrepareDeckhandFolder(oldFolder, DeckhandDataFolder());
}
