/*
 * Reads and writes the options text file. Loading resets the options to their defaults, then
 * applies each recognised line as it comes, so a later line overrides an earlier one and any other
 * line is ignored. Saving rebuilds the whole file from the struct and writes it in one atomic
 * step.
 */
#include "extra_options.h"

#include <algorithm>
#include <cstdlib>

#include "request_record.h"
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
    // A missing file returns true and an unreadable one returns false; in both cases the defaults
    // set above stay in *out.
    if (!ReadTextFile(path, &text, &missing, kMaxFileBytes))
        return missing;
    for (const std::string& line : SplitLines(text)) {
        // request_retention_days takes only one to five digits, capped at
        // kMaxRequestRetentionDays. For example, "00090" gives 90, while "-5" or "123456" is
        // ignored.
        if (line == "reconnect_on_drop=1")
            out->reconnect_on_drop = true;
        else if (line == "reconnect_on_drop=0")
            out->reconnect_on_drop = false;
        else if (line == "notify_on_requests=1")
            out->notify_on_requests = true;
        else if (line == "notify_on_requests=0")
            out->notify_on_requests = false;
        else if (line.compare(0, 23, "request_retention_days=") == 0 && line.size() > 23 &&
                 line.size() <= 23 + 5 && line.find_first_not_of("0123456789", 23) == std::string::npos)
            out->request_retention_days = std::min(atoi(line.c_str() + 23), kMaxRequestRetentionDays);
    }
    return true;
}

bool SaveExtraOptions(const std::string& path, const ExtraOptions& options, std::string* error)
{
    std::string text = "# Deckhand options.\n";
    text += std::string("reconnect_on_drop=") + (options.reconnect_on_drop ? "1" : "0") + "\n";
    text += std::string("notify_on_requests=") + (options.notify_on_requests ? "1" : "0") + "\n";
    text += "request_retention_days=" + std::to_string(options.request_retention_days) + "\n";
    return WriteTextFileAtomically(path, text, error);
}
