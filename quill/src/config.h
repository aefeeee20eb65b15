// Universal_Config: reads and writes the configuration text format (named
// sections in braces holding named values and further sections, comment
// lines, and #include "file"), keeps it as a tree in memory, answers lookups
// by section path and value name, and writes the tree back in a fixed layout.
//
// Include as "config.h" (target quill_support).
//
// Names of sections and values are at most 63 characters (longer ones are cut
// to 63, and blanks at the end of the cut are dropped, both when stored and
// when looked up) and compared without regard to
// ASCII letter case; a name keeps the spelling it was first created with.
//
// Ownership: every section, value and stored text belongs to the
// configuration (tracked blocks) until FreeConfig or the destructor. Pointers
// from lookups stay valid until that value is replaced or the configuration
// is freed.
//
// Threads: none of its own. One thread at a time per object.
//
// Diagnostics go to standard output (see LoadConfig); nothing is returned
// except the results documented below.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

enum {
    QS_TYPE_LONG = 0,     // lval; written as decimal
    QS_TYPE_FLOAT = 1,    // dval; read from files, never written
    QS_TYPE_STRING = 2,   // sval; SetSectionValue stores its own copy
    QS_TYPE_ADOPTED = 3,  // sval: a zmalloc'd text handed over to the
                          // configuration, which frees it; never written
};

struct QS_VALUE {
    int32_t type;         // QS_TYPE_*
    union {
        int32_t lval;
        double dval;
        char* sval;
    };
};

struct ConfigValue {
    char name[64];
    QS_VALUE value;
    ConfigValue* prev;
    ConfigValue* next;
};

struct ConfigSection {
    char name[64];
    ConfigValue* values;       // first value, in order of first setting
    ConfigSection* children;   // first child section, in order of creation
    ConfigSection* prev;
    ConfigSection* next;
    ConfigSection* parent;     // nullptr at the top level
};

class Universal_Config {
public:
    Universal_Config();
    ~Universal_Config();   // FreeConfig
    Universal_Config(const Universal_Config&) = delete;
    Universal_Config& operator=(const Universal_Config&) = delete;

    // Parses fp from its current position; values before any section header
    // go into start (nullptr: the top level, where they are dropped). name
    // appears only in messages. Included files ("#include" anywhere on a
    // line, any case, name in double quotes, relative to the working folder)
    // are read where they stand. Bad input never stops the program: a broken
    // include, a missing or unreadable include, an include nested more than
    // 16 deep (a file that includes itself) or a "};" with no open section
    // ends that one file with an "ERROR: ..." line and keeps all read so
    // far; a one-word value line is reported and skipped. Returns false only
    // when fp is nullptr; does not close fp.
    bool LoadConfig(FILE* fp, const char* name, ConfigSection* start);

    // Writes the whole tree (top-level sections in order, each with its
    // child sections before its values, tab-indented, LF line ends; values of
    // types 1 and 3 are left out) and closes fp. Returns true when every
    // write and the close succeeded, false otherwise (fp is closed anyway;
    // the file may then be incomplete). fp nullptr: false.
    bool WriteConfig(FILE* fp);

    // Section at path ("a/b/c"; empty names from doubled or outer slashes are
    // skipped). With create, missing sections are added and the result is
    // nullptr for a path with at least one name only when the heap refuses
    // a section (the sections made before it stay); without it the first
    // missing name gives nullptr. An empty path gives nullptr.
    ConfigSection* GetSection(const char* path, bool create);

    // The child of parent (nullptr: the top level) named name, or a new empty
    // section of that name appended at the end of that level.
    // nullptr only when the heap refuses the new section.
    ConfigSection* FindOrAddSection(ConfigSection* parent, const char* name);

    // The stored value named name in section, or nullptr (also for a nullptr
    // section).
    QS_VALUE* GetSectionValue(ConfigSection* section, const char* name);

    // Stores a copy of *value under name in section (replacing an existing
    // value in place, keeping its position and spelling, or appending a new
    // one) and returns the stored record. Type 2 texts are copied; type 3
    // texts are adopted. A type 2 or 3 value with a nullptr text is stored as
    // the empty text. nullptr section or value: nothing stored, nullptr.
    // Passing the very record GetSectionValue returned is a misuse: a
    // message on standard output and a message box, nothing changes, the
    // stored record is returned.
    QS_VALUE* SetSectionValue(ConfigSection* section, const char* name, const QS_VALUE* value);

    // Text of a type 2 value at path/name, or nullptr (missing section or
    // value, or any other type). Owned by the configuration.
    const char* GetValueString(const char* path, const char* name);

    // Integer of the value at path/name: type 0 as is, type 1 truncated
    // toward zero (clamped to the 32-bit range), types 2 and 3 through atol of
    // the text (clamped likewise); 0 when missing.
    int32_t GetValueLong(const char* path, const char* name);

    // Releases every section and value; the configuration is then empty.
    void FreeConfig();

    // Releases section's values (and their texts) and, depth first, its
    // child sections; the caller releases the section record itself and
    // unlinks it.
    void FreeSection(ConfigSection* section);

    // First top-level section, for walking the tree (next, children, values).
    ConfigSection* FirstSection() const { return sections_first; }

private:
    ConfigSection* sections_first;
    ConfigSection* sections_last;
    std::vector<ConfigSection*> section_stack;
    int include_depth;
};
