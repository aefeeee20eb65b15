/*
 * Folds text to lower case without accents by decoding UTF-8 by hand and mapping each code point,
 * then builds a search view of one day's requests on top of it. Load folds each request's columns
 * once into a haystack and numbers the distinct folded requesters. Filter folds the query and
 * keeps the indexes whose haystack holds every word. Counts, the CSV and the clipboard text all
 * read through those shown indexes.
 */
#include "request_history.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace {

// Base letter of a Latin-1 Supplement or Latin Extended-A letter, lower
// case; 0 when it has none of its own.
const char kLatin1[] =  // U+00C0..U+00FF
    "aaaaaaaceeeeiiii"  // C0..CF
    "dnooooo\0ouuuuy\0\0"  // D0..DF (multiplication sign, thorn, sharp s kept)
    "aaaaaaaceeeeiiii"  // E0..EF
    "dnooooo\0ouuuuy\0y";  // F0..FF (division sign, thorn kept)
// Indexed like kLatin1, by code point minus the start of its range; a zero entry makes
// FoldCodePoint fall through to its later rules.
const char kLatinA[] =  // U+0100..U+017F
    "aaaaaaccccccccdd"
    "ddeeeeeeeeeegggg"
    "gggghhhhiiiiiiii"
    "ii\0\0jjkkklllllll"
    "lllnnnnnnn\0\0oooo"
    "oo\0\0rrrrrrssssss"
    "ssttttttuuuuuuuu"
    "uuuuwwyyyzzzzzzs";

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by range; for example, 0x435 becomes
// 0xC0|0x10 and 0x80|0x35, the bytes D0 B5.
void PutUtf8(std::string& out, unsigned cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// Returns the folded code point and, when the letter has a plain base, also sets *base to one
// ASCII letter that the caller writes instead. Order matters: the Latin tables run before the +32
// rule, the tonos list runs before the Greek capital range, and 0x401/0x451 are handled before the
// 0x400..0x40F range would add 80.
unsigned FoldCodePoint(unsigned cp, char* base)
{
    *base = 0;
    if (cp >= 'A' && cp <= 'Z')
        return cp + 32;
    if (cp >= 0xC0 && cp <= 0xFF && kLatin1[cp - 0xC0]) {
        *base = kLatin1[cp - 0xC0];
        return cp;
    }
    // Reached only where the table entry is zero; 0xD7 is excluded and comes back unchanged.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
        return cp + 32;  // thorn and the like: lower case only
    if (cp >= 0x100 && cp <= 0x17F && kLatinA[cp - 0x100]) {
        *base = kLatinA[cp - 0x100];
        return cp;
    }
    // Greek: capitals to small letters, the tonos forms to their base.
    static const unsigned kGreekTonos[][2] = {{0x386, 0x3B1}, {0x388, 0x3B5}, {0x389, 0x3B7}, {0x38A, 0x3B9},
                                              {0x38C, 0x3BF}, {0x38E, 0x3C5}, {0x38F, 0x3C9}, {0x3AC, 0x3B1},
                                              {0x3AD, 0x3B5}, {0x3AE, 0x3B7}, {0x3AF, 0x3B9}, {0x3CC, 0x3BF},
                                              {0x3CD, 0x3C5}, {0x3CE, 0x3C9}, {0x3C2, 0x3C3}};
    for (auto& g : kGreekTonos)
        if (cp == g[0])
            return g[1];
    if (cp >= 0x391 && cp <= 0x3A9)
        return cp + 32;
    // Cyrillic capitals; the letters with marks to their base where they
    // are marks of the same letter (ё -> е, й stays a letter of its own).
    if (cp >= 0x410 && cp <= 0x42F)
        return cp + 32;
    if (cp == 0x401 || cp == 0x451)
        return 0x435;
    if (cp >= 0x400 && cp <= 0x40F)
        return cp + 80;
    return cp;
}

}  // namespace

std::string FoldForSearch(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const unsigned char* s = (const unsigned char*)text.data();
    const size_t n = text.size();
    size_t i = 0;
    // ASCII is lower-cased inline. A multi-byte sequence is decoded, folded and re-encoded, or
    // replaced by one ASCII base letter, so the output can be shorter than the input.
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            out += (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
            continue;
        }
        // A stray continuation byte, or a lead byte from 0xF8 up, gets length 0 and is copied as
        // it is; a sequence that would run past the end is rejected too.
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len && i + len <= n;
        unsigned cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // On a bad sequence only the lead byte is copied, and scanning resumes at the very next
        // byte, so the bytes after it are judged again on their own.
        if (!ok) {
            out += (char)c;
            ++i;
            continue;
        }
        char base;
        unsigned folded = FoldCodePoint(cp, &base);
        if (base)
            out += base;
        else
            PutUtf8(out, folded);
        i += len;
    }
    return out;
}

std::string ClockOf(const std::string& isoTime)
{
    // Needs a 'T' at index 10 of a string of at least 19 characters, as in YYYY-MM-DDT20:14:03,
    // which gives the eight characters 20:14:03; anything else is returned whole.
    if (isoTime.size() >= 19 && isoTime[10] == 'T')
        return isoTime.substr(11, 8);
    return isoTime;
}

std::string FateText(const HistoryRequest& r)
{
    if (r.event == "removed")
        return "removed " + ClockOf(r.eventTime);
    if (r.event == "cleared")
        return "cleared " + ClockOf(r.eventTime);
    if (r.event == "waiting")
        return "waiting at show end " + ClockOf(r.eventTime);
    return "waiting";
}

void HistoryView::Load(std::vector<HistoryRequest> requests)
{
    all_ = std::move(requests);
    folded_.clear();
    folded_.reserve(all_.size());
    listener_.assign(all_.size(), 0);
    // Slot 0 stands for no listener, so the first distinct requester gets number 1, and
    // firstOf_.size() minus one is the listener count.
    firstOf_.assign(1, 0);
    std::unordered_map<std::string, uint32_t> numbers;
    for (size_t i = 0; i < all_.size(); ++i) {
        const HistoryRequest& r = all_[i];
        if (r.requester.empty())
            continue;
        // emplace keeps the existing number for a requester seen before, so names that fold alike
        // share one listener; empty requesters keep 0.
        auto it = numbers.emplace(FoldForSearch(r.requester), (uint32_t)firstOf_.size());
        if (it.second)
            firstOf_.push_back(i);  // numbers listeners; the size is what counts
        listener_[i] = it.first->second;
    }
    // The '\n' between columns keeps a query word from matching across two columns, since Filter
    // splits words only at spaces and tabs; the time enters as its clock part only.
    for (const HistoryRequest& r : all_) {
        std::string hay;
        hay.reserve(r.time.size() + r.song.size() + r.requester.size() + r.connection.size() + 32);
        hay += ClockOf(r.time);
        hay += '\n';
        hay += r.song;
        hay += '\n';
        hay += r.requester;
        hay += '\n';
        hay += r.connection;
        hay += '\n';
        hay += FateText(r);
        folded_.push_back(FoldForSearch(hay));
    }
    shown_.resize(all_.size());
    for (size_t i = 0; i < all_.size(); ++i)
        shown_[i] = i;
}

void HistoryView::Filter(const std::string& query)
{
    std::vector<std::string> words;
    std::string folded = FoldForSearch(query);
    size_t pos = 0;
    // Runs of spaces or tabs give empty pieces, which the end > pos check drops, so "  Foo bar"
    // yields foo and bar; an empty query gives no words and keeps every request.
    while (pos < folded.size()) {
        size_t end = folded.find_first_of(" \t", pos);
        if (end == std::string::npos)
            end = folded.size();
        if (end > pos)
            words.push_back(folded.substr(pos, end - pos));
        pos = end + 1;
    }
    shown_.clear();
    for (size_t i = 0; i < all_.size(); ++i) {
        const std::string& hay = folded_[i];
        bool all = true;
        for (const std::string& w : words)
            if (!memmem(hay.data(), hay.size(), w.data(), w.size())) {
                all = false;
                break;
            }
        if (all)
            shown_.push_back(i);
    }
}

HistoryCounts HistoryView::Counts() const
{
    HistoryCounts c;
    c.requests = shown_.size();
    // Each listener is named as their newest shown request names them.
    std::vector<size_t> asked(firstOf_.size(), 0), first(firstOf_.size(), 0);
    // shown_ runs newest first, so a listener's first hit records their newest shown request,
    // whose requester text then names them.
    for (size_t i : shown_) {
        uint32_t n = listener_[i];
        if (n && asked[n]++ == 0)
            first[n] = i;
    }
    std::vector<std::pair<size_t, size_t>> order;  // (count, first request)
    for (size_t n = 1; n < asked.size(); ++n)
        if (asked[n])
            order.emplace_back(asked[n], first[n]);
    c.listeners = order.size();
    size_t k = std::min<size_t>(5, order.size());
    // The higher count comes first; ties go to the listener whose newest shown request has the
    // lower index, i.e. who asked more recently, so (5, 9), (3, 2), (3, 7) sorts in that order.
    std::partial_sort(order.begin(), order.begin() + k, order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (size_t i = 0; i < k; ++i)
        c.top.emplace_back(all_[order[i].second].requester, order[i].first);
    return c;
}

std::string CountsText(const HistoryCounts& c)
{
    std::string text = std::to_string(c.requests) + (c.requests == 1 ? " request from " : " requests from ") +
                       std::to_string(c.listeners) + (c.listeners == 1 ? " listener" : " listeners");
    if (!c.top.empty()) {
        text += "\nMost requests: ";
        for (size_t i = 0; i < c.top.size(); ++i) {
            if (i)
                text += ", ";
            text += c.top[i].first + " (" + std::to_string(c.top[i].second) + ")";
        }
    }
    return text;
}

std::string HistoryCsv(const HistoryView& view, const std::vector<size_t>& rows)
{
    std::string out = CsvLine({"time", "song", "requester", "connection", "what became of it"});
    for (size_t i : rows) {
        // rows index the shown list; any index beyond it is skipped rather than read.
        if (i >= view.Shown())
            continue;
        const HistoryRequest& r = view.At(i);
        // Unlike the clipboard text, the time column keeps the full stored time, not just its
        // clock part.
        out += CsvLine({r.time, r.song, r.requester, r.connection, FateText(r)});
    }
    return out;
}

std::string HistoryClipboardText(const HistoryView& view, const std::vector<size_t>& rows)
{
    std::string out;
    // Tabs and line breaks inside a value become spaces, so each request stays one line with five
    // tab-separated columns.
    auto clean = [](std::string s) {
        std::replace(s.begin(), s.end(), '\t', ' ');
        std::replace(s.begin(), s.end(), '\n', ' ');
        std::replace(s.begin(), s.end(), '\r', ' ');
        return s;
    };
    for (size_t i : rows) {
        if (i >= view.Shown())
            continue;
        const HistoryRequest& r = view.At(i);
        out += clean(ClockOf(r.time)) + "\t" + clean(r.song) + "\t" + clean(r.requester) + "\t" +
               clean(r.connection) + "\t" + clean(FateText(r)) + "\n";
    }
    return out;
}
