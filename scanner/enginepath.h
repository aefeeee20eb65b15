// Internal to the engine: resolving symbolic links in paths.
#pragma once

#include <string>

// The absolute path that path names, with every symbolic link and "." or
// ".." resolved, in *out. False (out untouched) when path does not exist or
// cannot be resolved. Any thread.
bool ResolvePath(const char* path, std::string* out);

// The file a finished file must be renamed over so that path shows it: path
// resolved when it exists (a link is replaced where it points, not by a new
// file), else path as given.
std::string ReplaceTarget(const char* path);
