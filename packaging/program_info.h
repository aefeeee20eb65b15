// The two questions every program of the suite answers without a display,
// looked for in the first argument only: --help (or -h) and --version.
#pragma once

#include <stdio.h>
#include <string.h>

#include "luma_version.h"

// When argv[1] is --help or -h, calls printUsage; when it is --version,
// prints "<program> <version>" on one line. True when it was either (the
// program then ends with status 0), false for anything else.
inline bool AnswerInfoOption(int argc, char** argv, const char* program, void (*printUsage)())
{
    if (argc < 2)
        return false;
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        printUsage();
        return true;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", program, LUMA_VERSION);
        return true;
    }
    return false;
}
