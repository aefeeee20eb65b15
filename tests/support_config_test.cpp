/*
 * Tests the configuration reader and writer by checking a one-line rendering of the section tree
 * and the captured standard output. Each test runs in a fresh temporary working folder, because
 * include names resolve against it. The cases cover reading rules, value typing, includes and
 * include cycles, the written layout, section paths, value lookups and replacement. Leak checks
 * compare the tracker's live block count against a baseline taken in SetUp, and they are made
 * after the configuration object has gone out of scope.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "GenLib.h"
#include "config.h"
#include "support_test_util.h"

namespace {

// The tree as one line: section{values children}, values as name=L<int>,
// F<double>, S"text" or A"text".
std::string Describe(const ConfigSection* s) {
    // Walks the sibling chain through next. For each section it prints that section's values first
    // and then recurses into its children, so child sections always follow the values whatever
    // their order in the file: "A {\nB {\n};\na 1\n};" renders as "A{a=L1 B{}}".
    std::string out;
    for (; s; s = s->next) {
        if (!out.empty()) out += ' ';
        out += std::string(s->name) + "{";
        std::string inner;
        for (const ConfigValue* v = s->values; v; v = v->next) {
            if (!inner.empty()) inner += ' ';
            inner += std::string(v->name) + "=";
            char num[64];
            switch (v->value.type) {
            case QS_TYPE_LONG:
                inner += "L" + std::to_string(v->value.lval);
                break;
            case QS_TYPE_FLOAT:
                snprintf(num, sizeof num, "F%g", v->value.dval);
                inner += num;
                break;
            case QS_TYPE_STRING:
                inner += "S\"" + std::string(v->value.sval) + "\"";
                break;
            // Any type other than long, float or string is printed with an A prefix; the tests use
            // this for adopted strings.
            default:
                inner += "A\"" + std::string(v->value.sval) + "\"";
            }
        }
        // Recursion goes one call deep per nesting level. That is why the deep-nesting test only
        // walks children and never renders its tree.
        std::string kids = Describe(s->children);
        if (!kids.empty()) inner += (inner.empty() ? "" : " ") + kids;
        out += inner + "}";
    }
    return out;
}

// A file to read, the tree it must give (see Describe) and what the reader
// must print.
struct ReadCase {
    const char* name;
    // Raw file bytes. The string type lets cases hold embedded NULs and built-up long lines.
    std::string input;
    std::string tree;
    std::string output;
};

// Runs everything in a fresh temporary folder as the working folder, since
// include names resolve against it.
class ConfigTest : public ::testing::Test {
protected:
    // The baseline is read after the folder change, so later leak checks count only the blocks
    // made by the test itself.
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        oldCwd = buf;
        // A failed chdir aborts SetUp, and the test body then does not run.
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        baseline = MemLeakLiveBlocks();
    }
    // The old folder is restored here, before tmp is destroyed with the fixture, so the temporary
    // folder is not the working folder when it is removed.
    void TearDown() override {
        ASSERT_EQ(chdir(oldCwd.c_str()), 0);
    }

    // Loads content as "test.conf"; returns the standard output it printed.
    std::string Load(Universal_Config& cfg, const std::string& content) {
        // Every load uses the same file name, so error messages always read "test.conf".
        tmp.Write("test.conf", content);
        FILE* f = fopen("test.conf", "rb");
        EXPECT_NE(f, nullptr);
        bool ok = false;
        // CaptureStdout runs the lambda and returns what it printed. LoadConfig is expected to
        // return true even for the syntax-error cases, which report only through this output.
        std::string out = CaptureStdout([&] { ok = cfg.LoadConfig(f, "test.conf", nullptr); });
        EXPECT_TRUE(ok);
        fclose(f);
        return out;
    }

    // Writes the whole configuration to out.conf, then reopens that file and returns its bytes, so
    // tests compare the exact text produced.
    std::string Written(Universal_Config& cfg) {
        FILE* f = fopen("out.conf", "wb");
        EXPECT_NE(f, nullptr);
        EXPECT_TRUE(cfg.WriteConfig(f));
        f = fopen("out.conf", "rb");
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }

    // Reads each case into a fresh configuration; nothing may stay allocated
    // once it is gone.
    template <size_t N>
    void ExpectReads(const ReadCase (&cases)[N]) {
        // Each case gets its own configuration inside a nested block. The destructor therefore
        // runs before the leak check on the following line.
        for (const ReadCase& c : cases) {
            SCOPED_TRACE(c.name);
            {
                Universal_Config cfg;
                std::string out = Load(cfg, c.input);
                EXPECT_EQ(Describe(cfg.FirstSection()), c.tree);
                EXPECT_EQ(out, c.output);
            }
            EXPECT_EQ(MemLeakLiveBlocks(), baseline) << "blocks left after the configuration went";
        }
    }

    // Constructed before SetUp runs, so its path exists by the time chdir is called.
    TempFolder tmp;
    std::string oldCwd;
    size_t baseline = 0;
};

TEST_F(ConfigTest, ReadingLines) {
    const std::string longValue(250, 'x');
    // Seventy characters is longer than the 63 kept for a name.
    const std::string longName(70, 'n');
    // The rules these cases fix: a section opens only when blanks come before the brace; a "};" at
    // top level prints an error and stops the file; text after a brace becomes a value, as with
    // the name "};" or the text "{ // note"; a repeated section name in any letter case merges,
    // with later values replacing earlier ones in their original position; a malformed include
    // stops the whole file.
    const ReadCase cases[] = {
        {"empty file", "", "", ""},
        {"only comments", "# one\n// two\n/* three\n*/\n  # four\n", "", ""},
        {"plain section", "Main {\n\tOutFile /home/u/music.lmd\n\tCompress 1\n};\n",
         "Main{OutFile=S\"/home/u/music.lmd\" Compress=L1}", ""},
        {"CRLF line ends", "Main {\r\n\ta 1\r\n};\r\n", "Main{a=L1}", ""},
        {"no blank before the brace", "Main{\na 1\n};\n", "",
         "Unrecognized line at test.conf:1 -> Main{\n"
         "ERROR: You have one too many }; near line 3 of test.conf\n"},
        {"several blanks or a tab before the brace", "Main  \t {\na 1\n};\nTwo\t{\nb 2\n};\n",
         "Main{a=L1} Two{b=L2}", ""},
        {"one-line block comment runs to a lone */",
         "/* note */\nMain {\na 1\n};\n */ \nMain {\nb 2\n};\n", "Main{b=L2}", ""},
        {"value before any section", "a 1\nMain {\nb 2\n};\n", "Main{b=L2}", ""},
        {"same section twice merges", "Main {\na 1\nb x\n};\nMAIN {\nA 2\nc 3\n};\n",
         "Main{a=L2 b=S\"x\" c=L3}", ""},
        {"all-digit text is an integer", "Main {\nOutFile 0123\n};\n", "Main{OutFile=L123}", ""},
        {"runs of blanks fold", "Main {\n   Folder  \t my   music \t\n};\n", "Main{Folder=S\"my music\"}", ""},
        {"empty value is a one-word line", "Main {\n\tOutFile \n\tCompress 0\n};\n", "Main{Compress=L0}",
         "Unrecognized line at test.conf:2 -> OutFile\n"},
        {"closing at top level stops the file", "Main {\na 1\n};\n};\nOther {\nb 2\n};\n", "Main{a=L1}",
         "ERROR: You have one too many }; near line 4 of test.conf\n"},
        {"text after a closing brace makes a value", "Main {\na 1\n}; // end\nb 2\n",
         "Main{a=L1 };=S\"// end\" b=L2}", ""},
        {"text after an opening brace makes a value", "Main {\nSub { // note\n};\nc 3\n",
         "Main{Sub=S\"{ // note\"}", ""},
        {"lone braces do nothing", "{\n}\nMain {\na 1\n};\n", "Main{a=L1}", ""},
        {"a brace as a section name", "{ {\na 1\n};\n", "{{a=L1}", ""},
        {"nested sections", "A {\nB {\nC {\nc 3\n};\nb 2\n};\na 1\n};\n", "A{a=L1 B{b=L2 C{c=L3}}}", ""},
        {"line longer than the buffer is split and counted",
         "Main {\nlong " + longValue + std::string(45, 'y') + "\n};\n",
         "Main{long=S\"" + longValue + "\"}",
         "Unrecognized line at test.conf:3 -> " + std::string(45, 'y') + "\n"},
        {"names are cut to 63", "Main {\n" + longName + " v\n};\n",
         "Main{" + longName.substr(0, 63) + "=S\"v\"}", ""},
        {"a cut name loses the blank it ends in", longName.substr(0, 62) + " tail {\nv 1\n};\n",
         longName.substr(0, 62) + "{v=L1}", ""},
        {"NUL byte ends the line", std::string("Main {\na\0b 1\nc 2\n};\n", 20), "Main{c=L2}", ""},
        {"include without quotes stops the file", "Main {\na 1\n#include foo\nb 2\n};\n", "Main{a=L1}",
         "ERROR: Syntax is #include \"filename\"\n"},
        {"include with one quote stops the file", "Main {\na 1\n#INCLUDE \"foo\nb 2\n};\n", "Main{a=L1}",
         "ERROR: Syntax is #include \"filename\"\n"},
        {"a value holding #include is a directive", "Main {\nFolder /music/#include/x\nb 2\n};\n", "Main{}",
         "ERROR: Syntax is #include \"filename\"\n"},
    };
    ExpectReads(cases);
}

// Typing rules shown here. Digits with an optional leading minus become a long only inside the
// 32-bit signed range; "-0", a leading plus, an exponent or a comma stay text. A single dot makes
// a float, so "0.00" is a float while "0.000" stays text.
TEST_F(ConfigTest, ValueTypes) {
    struct Case {
        const char* text;
        std::string as;
    } cases[] = {
        {"0", "L0"},
        {"007", "L7"},
        {"-12", "L-12"},
        {"-0", "S\"-0\""},
        {"+5", "S\"+5\""},
        {"-", "S\"-\""},
        {"2147483647", "L2147483647"},
        {"2147483648", "S\"2147483648\""},
        {"99999999999", "S\"99999999999\""},
        {"-2147483647", "L-2147483647"},
        {"-2147483648", "L-2147483648"},
        {"1.5", "F1.5"},
        {".5", "F0.5"},
        {"5.", "F5"},
        {"-2.25", "F-2.25"},
        {"0.0", "F0"},
        {"0.00", "F0"},
        {"0.000", "S\"0.000\""},
        {"1e5", "S\"1e5\""},
        {"1,5", "S\"1,5\""},
        {"1.2.3", "S\"1.2.3\""},
        {".", "S\".\""},
        {"12abc", "S\"12abc\""},
        {"two words", "S\"two words\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Universal_Config cfg;
        // Each text becomes the value v in a section T, so the expected tree is always T{v=...}.
        Load(cfg, std::string("T {\nv ") + c.text + "\n};\n");
        EXPECT_EQ(Describe(cfg.FirstSection()), "T{v=" + c.as + "}");
    }
}

TEST_F(ConfigTest, Includes) {
    // These files sit in the temporary working folder. open.conf leaves its section unclosed on
    // purpose.
    tmp.Write("inner.conf", "x 5\nSub {\ny 6\n};\n");
    tmp.Write("open.conf", "Open {\nq 1\n");
    tmp.Write("sect.conf", "Inc {\nv 1\n};\n");
    // The name ends in .conf but is a directory, so opening it as an include must fail.
    ASSERT_EQ(mkdir(tmp.File("folder.conf").c_str(), 0777), 0);
    // An included file's values go into the section open at the directive, and its sections become
    // children there. The directive is found even behind // and inside a block comment. A failed
    // include prints an error and drops the rest of the including file, which is why b 2 is
    // missing.
    const ReadCase cases[] = {
        {"continues in the section it stands in", "Main {\n#include \"inner.conf\"\nz 7\n};\n",
         "Main{x=L5 z=L7 Sub{y=L6}}", ""},
        {"a section left open stays current", "#include \"open.conf\"\nr 2\n};\nMain {\n};\n",
         "Open{q=L1 r=L2} Main{}", ""},
        {"any letter case, behind a comment, inside a block comment",
         "// #InClUdE \"sect.conf\"\n/*\n #include \"inner.conf\"\nMain {\n*/\n", "Inc{v=L1} Sub{y=L6}", ""},
        {"missing file keeps what came before", "Main {\na 1\n#include \"missing.conf\"\nb 2\n};\n",
         "Main{a=L1}", "ERROR: Error loading #included file 'missing.conf'\n"},
        {"a folder is not a file", "Main {\na 1\n#include \"folder.conf\"\nb 2\n};\n", "Main{a=L1}",
         "ERROR: Error loading #included file 'folder.conf'\n"},
        {"a device that never ends is refused", "Main {\na 1\n#include \"/dev/zero\"\nb 2\n};\n",
         "Main{a=L1}", "ERROR: Error loading #included file '/dev/zero'\n"},
    };
    ExpectReads(cases);
}

// Includes nest at most 16 deep. The message names the file being included and the file whose
// directive went too deep, so for the a/b pair the culprit reported is b.conf.
TEST_F(ConfigTest, IncludeCyclesStopWithAMessage) {
    tmp.Write("self.conf", "#include \"self.conf\"\nMain {\nn 1\n};\n");
    tmp.Write("a.conf", "A {\na 1\n#include \"b.conf\"\n};\n");
    tmp.Write("b.conf", "B {\nb 1\n#include \"a.conf\"\n};\n");
    struct Case {
        const char* name;
        std::string input;
        std::string message;
    } cases[] = {
        {"file includes itself", "#include \"self.conf\"\n",
         "ERROR: #included file 'self.conf' nested more than 16 deep in self.conf (does it include itself?)\n"},
        {"two files include each other", "#include \"a.conf\"\n",
         "ERROR: #included file 'a.conf' nested more than 16 deep in b.conf (does it include itself?)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Universal_Config cfg;
            std::string out = Load(cfg, c.input);
            EXPECT_EQ(out, c.message);
            // Even after the depth error, the sections read up to that point are kept.
            ASSERT_NE(cfg.FirstSection(), nullptr);
        }
        EXPECT_EQ(MemLeakLiveBlocks(), baseline);
    }
    // The chain unwinds level by level and each file finishes after its
    // include: "Main" is read 16 times into the one top-level section.
    Universal_Config cfg;
    Load(cfg, "#include \"self.conf\"\n");
    EXPECT_EQ(Describe(cfg.FirstSection()), "Main{n=L1}");
}

// The layout is the section name followed by " {", then one tab-indented "name value" line per
// value, then "};" and a blank line after each top-level section. String values are written bare,
// so "c d" keeps its inner blank.
TEST_F(ConfigTest, WritesTheFixedLayout) {
    Universal_Config cfg;
    ConfigSection* main = cfg.GetSection("Main", true);
    QS_VALUE v;
    v.type = QS_TYPE_STRING;
    // The const_cast only satisfies the field type. A string value is copied on store, as the
    // replace test checks with a caller buffer.
    v.sval = const_cast<char*>("/home/u/.local/share/Lumacast/music.lmz");
    cfg.SetSectionValue(main, "OutFile", &v);
    v.type = QS_TYPE_LONG;
    v.lval = 1;
    cfg.SetSectionValue(main, "Compress", &v);
    v.lval = 0;
    cfg.SetSectionValue(main, "useJSON", &v);
    const char* folders[] = {"/music/a/", "/music/b/", "/music/c d/"};
    for (int i = 0; i < 3; i++) {
        char name[16];
        snprintf(name, sizeof name, "MusicFolder%d", i);
        v.type = QS_TYPE_STRING;
        v.sval = const_cast<char*>(folders[i]);
        cfg.SetSectionValue(main, name, &v);
    }
    const std::string expected =
        "Main {\n"
        "\tOutFile /home/u/.local/share/Lumacast/music.lmz\n"
        "\tCompress 1\n"
        "\tuseJSON 0\n"
        "\tMusicFolder0 /music/a/\n"
        "\tMusicFolder1 /music/b/\n"
        "\tMusicFolder2 /music/c d/\n"
        "};\n"
        "\n";
    EXPECT_EQ(Written(cfg), expected);

    // Reading it back gives the same tree in the same order, and writing
    // that gives the same bytes.
    Universal_Config back;
    EXPECT_EQ(Load(back, expected), "");
    // Reading the written text back must rebuild the same tree. Both lookups use other letter
    // cases, so section and value names match case-insensitively.
    EXPECT_EQ(Describe(back.FirstSection()), Describe(cfg.FirstSection()));
    EXPECT_EQ(back.GetValueLong("Main", "compress"), 1);
    EXPECT_STREQ(back.GetValueString("main", "MusicFolder2"), "/music/c d/");
    EXPECT_EQ(Written(back), expected);
}

// The writer puts child sections before values at every level. It writes only long and string
// values, so the float and adopted entries produce no lines. An empty section still gets its
// opening and closing lines, and a blank line follows only the top-level sections.
TEST_F(ConfigTest, WritesNestedSectionsTypesAndOrder) {
    Universal_Config cfg;
    QS_VALUE v;
    v.type = QS_TYPE_LONG;
    v.lval = -7;
    cfg.SetSectionValue(cfg.GetSection("A", true), "first", &v);
    v.type = QS_TYPE_FLOAT;
    v.dval = 2.5;
    cfg.SetSectionValue(cfg.GetSection("A", true), "skippedFloat", &v);
    v.type = QS_TYPE_ADOPTED;
    // An adopted value hands this heap string to the configuration, which frees it. The test never
    // frees it itself.
    v.sval = ZSTRDUP("adopted");
    cfg.SetSectionValue(cfg.GetSection("A", true), "skippedAdopted", &v);
    v.type = QS_TYPE_STRING;
    v.sval = const_cast<char*>("deep");
    // Creating A/B/C first makes B along the way, so B's own value is added after C already
    // exists.
    cfg.SetSectionValue(cfg.GetSection("A/B/C", true), "c", &v);
    v.sval = const_cast<char*>("mid");
    cfg.SetSectionValue(cfg.GetSection("A/B", true), "b", &v);
    cfg.GetSection("A/B2", true);
    v.sval = const_cast<char*>("z");
    cfg.SetSectionValue(cfg.GetSection("Z", true), "z", &v);

    EXPECT_EQ(Written(cfg),
              "A {\n"
              "\tB {\n"
              "\t\tC {\n"
              "\t\t\tc deep\n"
              "\t\t};\n"
              "\t\tb mid\n"
              "\t};\n"
              "\tB2 {\n"
              "\t};\n"
              "\tfirst -7\n"
              "};\n"
              "\n"
              "Z {\n"
              "\tz z\n"
              "};\n"
              "\n");
}

// Writes to /dev/full fail with no space left, and WriteConfig must report that as false. A null
// file makes both WriteConfig and LoadConfig return false.
TEST_F(ConfigTest, WriteFailuresAreReported) {
    Universal_Config cfg;
    QS_VALUE v;
    v.type = QS_TYPE_STRING;
    v.sval = const_cast<char*>("value");
    cfg.SetSectionValue(cfg.GetSection("Main", true), "name", &v);
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(cfg.WriteConfig(full));
    EXPECT_FALSE(cfg.WriteConfig(nullptr));
    EXPECT_FALSE(cfg.LoadConfig(nullptr, "x", nullptr));
}

// Paths split on '/', empty pieces are ignored and names match in any case. Lookup always starts
// from the top level, so "Sub" alone finds nothing, and a path with no names returns null.
TEST_F(ConfigTest, SectionPaths) {
    Universal_Config cfg;
    Load(cfg, "Main {\nSub {\nDeep {\n};\n};\n};\nOther {\n};\n");
    struct Case {
        const char* path;
        const char* found;  // name of the section found, nullptr for none
    } cases[] = {
        {"Main", "Main"},
        {"main/", "Main"},
        {"/MAIN//sub", "Sub"},
        {"Main/Sub/Deep", "Deep"},
        {"Other", "Other"},
        {"Sub", nullptr},
        {"Main/Missing/Deep", nullptr},
        {"", nullptr},
        {"//", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ConfigSection* s = cfg.GetSection(c.path, false);
        if (c.found) {
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s->name, c.found);
        } else {
            EXPECT_EQ(s, nullptr);
        }
    }
    // With create, missing sections are made along the path, once.
    ConfigSection* made = cfg.GetSection("Main/New/Leaf", true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(cfg.GetSection("main/new/leaf", true), made);
    EXPECT_EQ(made->parent, cfg.GetSection("Main/New", false));
    EXPECT_EQ(Describe(cfg.FirstSection()), "Main{Sub{Deep{}} New{Leaf{}}} Other{}");
}

// A heap that refuses the raw block of one new section, then recovers.
int g_sectionRefusals = 0;
// The counter lets exactly as many matching allocations fail as g_sectionRefusals holds. Every
// other size goes straight to malloc.
void* RefuseSectionOnce(size_t n) {
    // A tracked block is the caller's size plus the two 8-byte guards.
    if (n == sizeof(ConfigSection) + 16 && g_sectionRefusals > 0) {
        g_sectionRefusals--;
        return nullptr;
    }
    return malloc(n);
}

// The refused block is the first section, Main. The call must then return null and must not put
// Sub anywhere else, so the tree stays empty.
TEST_F(ConfigTest, SectionRefusedByTheHeapIsNotReplacedByOneElsewhere) {
    Universal_Config cfg;
    const MemLeakRawAllocator real = MemLeakGetRawAllocator();
    MemLeakRawAllocator refusing = real;
    refusing.alloc = RefuseSectionOnce;
    g_sectionRefusals = 1;
    // The refusing allocator is installed only around the one call and the real one restored
    // straight after, so the fixture's bookkeeping is unaffected.
    MemLeakSetRawAllocator(refusing);
    ConfigSection* s = cfg.GetSection("Main/Sub", true);
    MemLeakSetRawAllocator(real);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(Describe(cfg.FirstSection()), "") << "the child landed at the top level";
}

// GetValueLong truncates floats toward zero, reads leading digits from text ("12abc" gives 12),
// clamps too-large values to INT32_MAX, reads adopted text the same way, and gives 0 when nothing
// is found. GetValueString returns only plain string values and null otherwise.
TEST_F(ConfigTest, ValueLookups) {
    Universal_Config cfg;
    Load(cfg, "Main {\nf 3.9\nn -3.9\nt 12abc\ni 42\ns some text\nhuge 99999999999.5\n};\n");
    QS_VALUE v;
    v.type = QS_TYPE_ADOPTED;
    v.sval = ZSTRDUP("77 adopted");
    cfg.SetSectionValue(cfg.GetSection("Main", false), "a", &v);

    struct Case {
        const char* path;
        const char* name;
        int32_t asLong;
        const char* asString;
    } cases[] = {
        {"Main", "f", 3, nullptr},
        {"Main", "n", -3, nullptr},
        {"Main", "t", 12, "12abc"},
        {"Main", "i", 42, nullptr},
        {"main", "S", 0, "some text"},
        {"Main", "huge", INT32_MAX, nullptr},
        {"Main", "a", 77, nullptr},
        {"Main", "missing", 0, nullptr},
        {"Missing", "i", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cfg.GetValueLong(c.path, c.name), c.asLong);
        const char* s = cfg.GetValueString(c.path, c.name);
        if (c.asString) EXPECT_STREQ(s, c.asString);
        else EXPECT_EQ(s, nullptr);
    }
    // A null section yields null rather than a lookup at the top level.
    EXPECT_EQ(cfg.GetSectionValue(nullptr, "i"), nullptr);
}

// Replacing keeps the entry's position and its first spelling, so "FIRST" updates "First" in
// place. The call returns the stored value, and a null text is stored as an empty string.
TEST_F(ConfigTest, SetSectionValueReplacesInPlace) {
    {
        Universal_Config cfg;
        Load(cfg, "Main {\nFirst old text\nsecond 2\nthird 3\n};\n");
        ConfigSection* main = cfg.GetSection("Main", false);
        QS_VALUE v;
        v.type = QS_TYPE_LONG;
        v.lval = 9;
        QS_VALUE* stored = cfg.SetSectionValue(main, "FIRST", &v);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored, cfg.GetSectionValue(main, "first"));
        char text[] = "caller's buffer";
        v.type = QS_TYPE_STRING;
        v.sval = text;
        cfg.SetSectionValue(main, "THIRD", &v);
        text[0] = 'X';  // the configuration keeps its own copy
        v.type = QS_TYPE_STRING;
        v.sval = nullptr;
        cfg.SetSectionValue(main, "fourth", &v);
        EXPECT_EQ(Describe(cfg.FirstSection()),
                  "Main{First=L9 second=L2 third=S\"caller's buffer\" fourth=S\"\"}");
        // A null section or a null value is refused with a null return.
        EXPECT_EQ(cfg.SetSectionValue(nullptr, "x", &v), nullptr);
        EXPECT_EQ(cfg.SetSectionValue(main, "x", nullptr), nullptr);

        // Long names are cut when stored and when looked up, so they are
        // found again instead of piling up.
        std::string longName(80, 'k');
        v.type = QS_TYPE_LONG;
        v.lval = 1;
        QS_VALUE* a = cfg.SetSectionValue(main, longName.c_str(), &v);
        QS_VALUE* b = cfg.SetSectionValue(main, (longName + "different tail").c_str(), &v);
        EXPECT_EQ(a, b);
        EXPECT_EQ(cfg.GetSectionValue(main, longName.c_str()), a);
    }
    EXPECT_EQ(MemLeakLiveBlocks(), baseline);
}

// Filled in by the message-box hook, so the test can check what would have been shown without any
// window appearing.
std::string g_boxText, g_boxCaption;
void RecordBox(const char* text, const char* caption) {
    g_boxText = text;
    g_boxCaption = caption;
}

// Passing the stored value back must print the message to standard output, send the same text to
// the message box with the caption "Error", and return that value unchanged.
TEST_F(ConfigTest, PassingBackAStoredValueIsRefused) {
    Universal_Config cfg;
    Load(cfg, "Main {\nname value\n};\n");
    ConfigSection* main = cfg.GetSection("Main", false);
    QS_VALUE* stored = cfg.GetSectionValue(main, "name");
    ASSERT_NE(stored, nullptr);
    SysSetMessageBoxHook(RecordBox);
    QS_VALUE* r = nullptr;
    std::string out = CaptureStdout([&] { r = cfg.SetSectionValue(main, "NAME", stored); });
    // The hook is cleared straight after the call, so later tests get the default behaviour again.
    SysSetMessageBoxHook(nullptr);
    const std::string message =
        "Universal_Config() -> You must never pass a QS_VALUE to SetSectionValue that was returned from GetSectionValue";
    EXPECT_EQ(out, message + "\n");
    EXPECT_EQ(g_boxText, message);
    EXPECT_EQ(g_boxCaption, "Error");
    EXPECT_EQ(r, stored);
    EXPECT_EQ(stored->type, QS_TYPE_STRING);
    EXPECT_STREQ(stored->sval, "value");
}

// FreeConfig releases every section at every depth together with adopted strings, so the live
// block count returns to the baseline. The same object can then load again.
TEST_F(ConfigTest, FreeConfigEmptiesAndAllowsReuse) {
    Universal_Config cfg;
    Load(cfg, "A {\nB {\nC {\nx y\n};\n};\nz 1\n};\nD {\n};\n");
    QS_VALUE v;
    v.type = QS_TYPE_ADOPTED;
    v.sval = ZSTRDUP("mine now");
    cfg.SetSectionValue(cfg.GetSection("A/B", false), "adopted", &v);
    cfg.FreeConfig();
    EXPECT_EQ(cfg.FirstSection(), nullptr);
    EXPECT_EQ(MemLeakLiveBlocks(), baseline);
    Load(cfg, "Again {\nv 1\n};\n");
    EXPECT_EQ(Describe(cfg.FirstSection()), "Again{v=L1}");
}

// Every "s {" is left unclosed, so each line opens a child of the one before it.
TEST_F(ConfigTest, DeepNestingNeitherOverflowsNorLeaks) {
    // Far deeper than any real file: reading and freeing must not recurse
    // per level.
    const int depth = 200000;
    std::string text;
    for (int i = 0; i < depth; i++) text += "s {\n";
    text += "leaf 1\n";
    {
        Universal_Config cfg;
        Load(cfg, text);
        ConfigSection* s = cfg.FirstSection();
        int levels = 0;
        // The loop counts parent-to-child links, so 200000 levels give 199999. s ends on the
        // innermost section, which holds leaf.
        for (; s && s->children; s = s->children) levels++;
        EXPECT_EQ(levels, depth - 1);
        // Only four levels down there is no leaf, so the lookup gives 0.
        EXPECT_EQ(cfg.GetValueLong("s/s/s/s", "leaf"), 0);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(cfg.GetSectionValue(s, "leaf"), nullptr);
    }
    EXPECT_EQ(MemLeakLiveBlocks(), baseline);
}

}  // namespace
