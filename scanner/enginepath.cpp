/*
 * Resolves the path, falling back to it unchanged, so a rename replaces the file a link points to.
 */
#include "enginepath.h"

#include "sys.h"

std::string ReplaceTarget(const char* path) {
    std::string target;
    if (!SysResolvePath(path, &target))
        target = path;
    return target;
}
