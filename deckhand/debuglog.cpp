/*
 * Prints formatted trace lines to standard output; the debug channel never opens.
 */
#include "debuglog.h"

#include <cstdarg>
#include <cstdio>

bool debug_mode = false;

void DebugLog(const char* fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    // Longer output is cut to 8191 bytes.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fputs(buf, stdout);
}

bool OpenDebugChannel(const char*, int) { return false; }
void CloseDebugChannel() {}
