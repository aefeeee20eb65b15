#include "extra_options.h"

#include "textfile.h"

namespace {

// A few short lines; anything bigger is not ours.
constexpr size_t kMaxFileBytes = 64 * 1024;

}  // namespace

std::string ExtraOptionsPath()
{
    return DeckhandDataFolder() + "deckhand_options.txt";
}

bool LoadExtraOptions(const std::string& path, ExtraOptions* out)
{
    *out = ExtraOptions();
    std::string text;
    bool missing = false;
    if (!ReadTextFile(path, &text, &missing, kMaxFileBytes))
        return missing;
    for (const std::string& line : SplitLines(text)) {
        if (line == "reconnect_on_drop=1")
            out->reconnect_on_drop = true;
        else if (line == "reconnect_on_drop=0")
            out->reconnect_on_drop = false;
        else if (line == "notify_on_requests=1")
            out->notify_on_requests = true;
        else if (line == "notify_on_requests=0")
            out->notify_on_requests = false;
    }
    return true;
}

bool SaveExtraOptions(const std::string& path, const ExtraOptions& options, std::string* error)
{
    std::string text = "# Deckhand options kept beside the settings file.\n";
    text += std::string("reconnect_on_drop=") + (options.reconnect_on_drop ? "1" : "0") + "\n";
    text += std::string("notify_on_requests=") + (options.notify_on_requests ? "1" : "0") + "\n";
    return WriteTextFileAtomically(path, text, error);
}
