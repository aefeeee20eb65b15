#include "enginepath.h"

#include <stdlib.h>

bool ResolvePath(const char* path, std::string* out) {
    char* resolved = realpath(path, nullptr);
    if (!resolved)
        return false;
    *out = resolved;
    free(resolved);
    return true;
}

std::string ReplaceTarget(const char* path) {
    std::string target;
    if (!ResolvePath(path, &target))
        target = path;
    return target;
}
