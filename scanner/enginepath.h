// Internal to the engine: where a finished file goes.
#pragma once

#include <string>

// The file a finished file must be renamed over so that path shows it: path
// resolved when it exists (a link is replaced where it points, not by a new
// file), else path as given.
std::string ReplaceTarget(const char* path);
