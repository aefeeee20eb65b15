/*
 * Parses the configuration text line by line into a tree of sections, each holding a linked list
 * of typed values and a linked list of child sections, and writes that tree back out. LoadConfig
 * classifies each value text as float, integer or string with the helpers below and stores it
 * through FindOrAddSection and SetSectionValue. section_stack remembers the enclosing section at
 * each " {" so that "};" and the end of an included file can return to it. Path lookups walk the
 * children lists by case-insensitive, 63-character names. Every record and text comes from the
 * tracked allocator and goes back through FreeConfig and FreeSection, which walk the tree without
 * recursion.
 */
#include "config.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "GenLib.h"

namespace {

// Deep enough for any sane layout, shallow enough that a file including
// itself (directly or in a ring) stops long before the stack or the open-file
// limit runs out.
const int kMaxIncludeDepth = 16;

const char kMisuseText[] =
    "Universal_Config() -> You must never pass a QS_VALUE to SetSectionValue that was returned from GetSectionValue";

// Names are stored in 64-byte fields; a lookup cuts its name the same way so
// that a long name finds what was stored under it. A cut that ends in blanks
// drops them: the file format cannot hold a name that ends in a blank.
void CutName(char (&field)[64], const char* s) {
    // Trimming runs only when the reported length reaches the field size, that is, when the name
    // did not fit, so names that fit keep any trailing blanks.
    if (quill::strlcpy(field, s ? s : "", sizeof field) >= sizeof field) strtrim(field, " \t");
}

struct Name {
    char text[64];
    explicit Name(const char* s) { CutName(text, s); }
};

bool SameName(const char* stored, const char* wanted) {
    return strcasecmp(stored, Name(wanted).text) == 0;
}

// A 32-bit conversion that clamps like a 32-bit long: the checks below rely
// on out-of-range numbers landing exactly on the limits.
long Atol32(const char* text) {
    // Where long has 64 bits, strtol can return values beyond 32 bits, so they are clamped here;
    // e.g. "5000000000" becomes 2147483647.
    long v = strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return v;
}

bool IsIntegerText(const char* text) {
    long v = Atol32(text);
    // A zero result from any text but "0" means no number was read, so "abc" and "00" are not
    // integers.
    if (v == 0 && strcmp(text, "0") != 0) return false;
    // A clamped value counts only when the text spells that limit itself, so "9999999999" is not
    // an integer.
    if (v == INT32_MAX && strcmp(text, "2147483647") != 0) return false;
    if (v == -INT32_MAX && strcmp(text, "-2147483647") != 0) return false;
    const char* p = text;
    // A lone "-" keeps p on the sign, which then fails the digit check.
    if (*p == '-' && p[1]) p++;
    if (!*p) return false;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

bool IsFloatText(const char* text) {
    double v = atof(text);
    // A zero result is accepted only for "0.0" and "0.00"; "0.000" and "-0.0" fail both checks and
    // are stored as strings.
    if (v == 0 && strcmp(text, "0.0") != 0 && strcmp(text, "0.00") != 0) return false;
    if (v == HUGE_VAL || v == -HUGE_VAL) return false;
    const char* p = text;
    if (*p == '-' && p[1]) p++;
    int dots = 0;
    for (; *p; p++) {
        if (*p == '.') dots++;
        else if (*p < '0' || *p > '9') return false;
    }
    // Exactly one dot is required: "1.5", ".5" and "5." pass, "15" goes on to the integer check,
    // and "1.2.3" fails.
    return dots == 1;
}

int32_t ClampToInt32(double d) {
    // NaN is the only value unequal to itself; it maps to 0.
    if (d != d) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    // e.g. 3.9 gives 3, -3.9 gives -3 and 1e10 gives INT32_MAX.
    return static_cast<int32_t>(d);  // truncates toward zero
}

void ReleaseText(QS_VALUE* v) {
    // Only types 2 and 3 own their text; for other types sval overlays the number and is not
    // freed.
    if ((v->type == QS_TYPE_STRING || v->type == QS_TYPE_ADOPTED) && v->sval) zfree(v->sval, __FILE__, __LINE__);
    v->sval = nullptr;
}

// Copies *src into *dst, taking a private copy of a type 2 text and adopting
// a type 3 one. A missing text becomes the empty text.
void StoreValue(QS_VALUE* dst, const QS_VALUE* src) {
    dst->type = src->type;
    if (src->type == QS_TYPE_STRING) {
        dst->sval = zstrdup(src->sval ? src->sval : "", __FILE__, __LINE__);
    } else if (src->type == QS_TYPE_ADOPTED) {
        // An adopted nullptr gets a fresh tracked empty text, so a later release has a block to
        // free.
        dst->sval = src->sval ? src->sval : zstrdup("", __FILE__, __LINE__);
    } else if (src->type == QS_TYPE_FLOAT) {
        dst->dval = src->dval;
    } else {
        dst->lval = src->lval;
    }
}

// Writes one formatted line with one write call; false when it failed.
bool WriteLine(FILE* fp, const std::string& line) {
    // Callers AND the results, so one failed line makes the whole write report false.
    return fwrite(line.data(), 1, line.size(), fp) == line.size();
}

}  // namespace

Universal_Config::Universal_Config()
    : sections_first(nullptr), sections_last(nullptr), include_depth(0) {}

Universal_Config::~Universal_Config() {
    FreeConfig();
}

bool Universal_Config::LoadConfig(FILE* fp, const char* name, ConfigSection* start) {
    if (!fp) return false;
    if (!name) name = "";
    int lineNo = 0;
    bool inBlockComment = false;
    ConfigSection* current = start;
    char line[256];

    while (fgets(line, sizeof line, fp)) {
        lineNo++;
        strtrim(line, " \t\r\n");
        // After trimming, empty and one-character lines are skipped.
        if (strlen(line) < 2) continue;
        strreplace(line, sizeof line, "\t", " ");
        // The replacement repeats while it reports replacements, so "a    b" becomes "a b" and
        // splitting on single spaces below yields no empty words.
        while (strreplace(line, sizeof line, "  ", " ") > 0) {
        }

        if (const char* kw = FindIncludeDirective(line)) {
            // The opening quote is sought past the 8 characters of "#include" at kw.
            const char* q1 = strchr(kw + 8, '"');
            const char* q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
            if (!q2) {
                printf("ERROR: Syntax is #include \"filename\"\n");
                break;
            }
            std::string incName(q1 + 1, q2);
            // include_depth counts nested includes, so a file that includes itself stops after 16
            // levels.
            if (include_depth >= kMaxIncludeDepth) {
                printf("ERROR: #included file '%s' nested more than %d deep in %s (does it include itself?)\n",
                       incName.c_str(), kMaxIncludeDepth, name);
                break;
            }
            // Only plain files: a folder, device or pipe could block or never
            // end.
            SysFileStatus st;
            FILE* inc = nullptr;
            if (SysFileStat(incName.c_str(), &st) && st.isRegular) inc = fopen(incName.c_str(), "rb");
            if (!inc) {
                printf("ERROR: Error loading #included file '%s'\n", incName.c_str());
                break;
            }
            // The included file starts in current, so its values land in the section where the
            // directive stands.
            include_depth++;
            LoadConfig(inc, incName.c_str(), current);
            include_depth--;
            fclose(inc);
            // The included file pushed the section it ended in.
            current = section_stack.empty() ? nullptr : section_stack.back();
            if (!section_stack.empty()) section_stack.pop_back();
            continue;
        }

        if (line[0] == '#' || strncmp(line, "//", 2) == 0) continue;
        if (strncmp(line, "/*", 2) == 0) {
            inBlockComment = true;
            continue;
        }
        if (inBlockComment) {
            if (strcmp(line, "*/") == 0) inBlockComment = false;
            continue;
        }

        size_t len = strlen(line);
        // A line ending in " {" opens a section named by the text before it, e.g. "video {" opens
        // "video" under current. The outer section is pushed so that "};" can return to it.
        if (len >= 2 && strcmp(line + len - 2, " {") == 0) {
            line[len - 2] = '\0';
            section_stack.push_back(current);
            current = FindOrAddSection(current, line);
            continue;
        }

        if (strcmp(line, "};") == 0) {
            // A nullptr current at "};" means no section is open.
            if (!current) {
                printf("ERROR: You have one too many }; near line %d of %s\n", lineNo, name);
                break;
            }
            current = section_stack.empty() ? nullptr : section_stack.back();
            if (!section_stack.empty()) section_stack.pop_back();
            continue;
        }

        StrTokenizer words(line, ' ');
        if (words.TokenCount() < 2) {
            printf("Unrecognized line at %s:%d -> %s\n", name, lineNo, line);
            continue;
        }
        // Tokens count from 1: word 1 names the value, and words 2 through the last are joined
        // into its text, so "title My App" is stored under "title".
        char* text = words.JoinTokens(2, words.TokenCount());
        if (!text) continue;
        QS_VALUE v;
        memset(&v, 0, sizeof v);
        // The float test runs first; its single-dot rule makes "1.5" a float, "15" an integer and
        // "0.000" a string.
        if (IsFloatText(text)) {
            v.type = QS_TYPE_FLOAT;
            v.dval = atof(text);
        } else if (IsIntegerText(text)) {
            v.type = QS_TYPE_LONG;
            v.lval = static_cast<int32_t>(Atol32(text));
        } else {
            v.type = QS_TYPE_STRING;
            // text is only lent here: SetSectionValue copies a type 2 text, which lets it be freed
            // right after.
            v.sval = text;
        }
        // Values read while no section is open (start nullptr) are dropped.
        if (current) SetSectionValue(current, words.GetToken(1), &v);
        zfree(text, __FILE__, __LINE__);
    }

    // Pushes the section this file ended in. An including LoadConfig pops it to carry on there;
    // after a top-level call the entry stays until FreeConfig clears the stack.
    section_stack.push_back(current);
    return true;
}

bool Universal_Config::WriteConfig(FILE* fp) {
    if (!fp) return false;
    bool ok = true;
    auto indent = [](int depth) { return std::string(static_cast<size_t>(depth), '\t'); };

    // Depth first without recursion, so that a deeply nested tree cannot run
    // the stack out: open line, children, then values and the closing line.
    ConfigSection* s = sections_first;
    int depth = 0;
    while (s) {
        // A section's opening line is written when the walk first reaches it, with one tab per
        // nesting level.
        ok &= WriteLine(fp, indent(depth) + s->name + " {\n");
        if (s->children) {
            s = s->children;
            depth++;
            continue;
        }
        // Finishes s with its values, one tab deeper than its header, and "};". It then moves to
        // the next sibling, or climbs to the parent, whose children are now all written, and
        // finishes that one too. Leaving the last top-level section sets s to nullptr, which ends
        // both loops.
        for (;;) {
            for (ConfigValue* v = s->values; v; v = v->next) {
                // Types 1 and 3 are skipped, so floats and adopted texts do not survive a write
                // and a reload.
                if (v->value.type == QS_TYPE_LONG) {
                    char num[16];
                    snprintf(num, sizeof num, "%d", v->value.lval);
                    ok &= WriteLine(fp, "\t" + indent(depth) + v->name + " " + num + "\n");
                } else if (v->value.type == QS_TYPE_STRING) {
                    ok &= WriteLine(fp, "\t" + indent(depth) + v->name + " " + (v->value.sval ? v->value.sval : "") + "\n");
                }
            }
            ok &= WriteLine(fp, indent(depth) + "};\n");
            // A blank line follows each top-level section, e.g. "video {\n\twidth 640\n};\n\n".
            if (depth == 0) ok &= WriteLine(fp, "\n");
            if (s->next) {
                s = s->next;
                break;
            }
            s = s->parent;
            depth--;
            if (!s) break;
        }
    }
    // Once fp is known to be non-null it is closed on every path, and a failed close makes the
    // result false.
    if (fclose(fp) != 0) ok = false;
    return ok;
}

ConfigSection* Universal_Config::GetSection(const char* path, bool create) {
    if (!path) return nullptr;
    StrTokenizer parts(path, '/');
    ConfigSection* s = nullptr;
    // Tokens count from 1. For "/a//b/" the empty parts are skipped and a then b are resolved; a
    // path of slashes only leaves s nullptr.
    for (int i = 1; i <= parts.TokenCount(); i++) {
        const char* part = parts.GetToken(i);
        if (!*part) continue;
        if (create) {
            // A section the heap refused must not turn the rest of the path
            // into top-level sections.
            s = FindOrAddSection(s, part);
            if (!s) return nullptr;
            continue;
        }
        // Without create, each name is sought among the children of the section found so far,
        // starting at the top level.
        ConfigSection* c = s ? s->children : sections_first;
        while (c && !SameName(c->name, part)) c = c->next;
        if (!c) return nullptr;
        s = c;
    }
    return s;
}

ConfigSection* Universal_Config::FindOrAddSection(ConfigSection* parent, const char* name) {
    // Matching uses the cut name and ignores case, so "Video" finds "video", which keeps its first
    // spelling.
    ConfigSection* c = parent ? parent->children : sections_first;
    ConfigSection* last = nullptr;
    for (; c; c = c->next) {
        if (SameName(c->name, name)) return c;
        last = c;
    }
    // zmalloc zero-fills, so values, children and next of the new record start as nullptr.
    ConfigSection* s = static_cast<ConfigSection*>(zmalloc(sizeof(ConfigSection), __FILE__, __LINE__));
    if (!s) return nullptr;
    CutName(s->name, name);
    s->parent = parent;
    s->prev = last;
    if (last) last->next = s;
    else if (parent) parent->children = s;
    else sections_first = s;
    if (!parent) sections_last = s;
    return s;
}

QS_VALUE* Universal_Config::GetSectionValue(ConfigSection* section, const char* name) {
    if (!section) return nullptr;
    for (ConfigValue* v = section->values; v; v = v->next) {
        if (SameName(v->name, name)) return &v->value;
    }
    return nullptr;
}

QS_VALUE* Universal_Config::SetSectionValue(ConfigSection* section, const char* name, const QS_VALUE* value) {
    if (!section || !value) return nullptr;
    ConfigValue* last = nullptr;
    for (ConfigValue* v = section->values; v; v = v->next) {
        last = v;
        if (!SameName(v->name, name)) continue;
        // Storing the record onto itself would release its text in ReleaseText before StoreValue
        // reads it, so that case is refused here.
        if (value == &v->value) {
            printf("%s\n", kMisuseText);
            SysMessageBox(kMisuseText, "Error");
            return &v->value;
        }
        // The record keeps its place in the list and its name; only its content is replaced.
        ReleaseText(&v->value);
        StoreValue(&v->value, value);
        return &v->value;
    }
    ConfigValue* v = static_cast<ConfigValue*>(zmalloc(sizeof(ConfigValue), __FILE__, __LINE__));
    if (!v) return nullptr;
    CutName(v->name, name);
    StoreValue(&v->value, value);
    v->prev = last;
    if (last) last->next = v;
    else section->values = v;
    return &v->value;
}

const char* Universal_Config::GetValueString(const char* path, const char* name) {
    QS_VALUE* v = GetSectionValue(GetSection(path, false), name);
    // Type 3 texts also give nullptr here.
    if (!v || v->type != QS_TYPE_STRING) return nullptr;
    return v->sval;
}

int32_t Universal_Config::GetValueLong(const char* path, const char* name) {
    QS_VALUE* v = GetSectionValue(GetSection(path, false), name);
    if (!v) return 0;
    switch (v->type) {
    case QS_TYPE_FLOAT:
        return ClampToInt32(v->dval);
    case QS_TYPE_STRING:
    case QS_TYPE_ADOPTED:
        // The text goes through Atol32, so "12abc" gives 12 and "abc" gives 0.
        return v->sval ? static_cast<int32_t>(Atol32(v->sval)) : 0;
    default:
        return v->lval;
    }
}

void Universal_Config::FreeConfig() {
    ConfigSection* s = sections_first;
    while (s) {
        ConfigSection* next = s->next;
        // FreeSection releases the subtree and its values; the top-level record itself is freed
        // here.
        FreeSection(s);
        zfree(s, __FILE__, __LINE__);
        s = next;
    }
    sections_first = sections_last = nullptr;
    // The stack may still point at freed sections, such as the entry a top-level LoadConfig leaves
    // behind.
    section_stack.clear();
}

void Universal_Config::FreeSection(ConfigSection* section) {
    if (!section) return;
    // Depth first without recursion: descend to a leaf, release it, and climb
    // through its parent pointer.
    ConfigSection* s = section;
    for (;;) {
        while (s->children) s = s->children;
        for (ConfigValue* v = s->values; v;) {
            ConfigValue* next = v->next;
            ReleaseText(&v->value);
            zfree(v, __FILE__, __LINE__);
            v = next;
        }
        s->values = nullptr;
        if (s == section) break;
        ConfigSection* parent = s->parent;
        // The released leaf is always its parent's first child, so unlinking it only moves
        // children on to the next sibling.
        parent->children = s->next;
        if (s->next) s->next->prev = nullptr;
        zfree(s, __FILE__, __LINE__);
        s = parent;
    }
}
