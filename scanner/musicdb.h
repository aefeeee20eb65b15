// Music database writer: prints the cache rows the scan marked as seen as
// the XML document the bot's request system reads, plain or compressed.
//
// Document (printed in TinyXML's layout: 4 spaces per level, empty elements
// as "<Name ... />"):
//   <?xml version="1.0" encoding="UTF-8" standalone="yes" ?>
//   <LMD Version="1" URL="...">
//       <Info NumSongs="n" TotalLength="seconds" />
//       <Songs>
//           <Song ID="" SongLen="" mTime="" Path="" FN="" Artist="" Title=""
//                 Album="" Genre="" />   (all on one line)
//       </Songs>
//   </LMD>
// The plain form has CR LF line ends; the compressed form holds LF line ends.
// Attribute values: "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", bytes below
// 0x20 as "&#xHH;", and the "&#x...;" references made by EscapeText kept as
// they are; a value holding a double quote goes between single quotes. Tag
// texts go through FoldToAscii and EscapeText first, Path and FN through
// EscapeName (their characters beyond ASCII as references), so the file is
// plain ASCII and well-formed whatever bytes the tags and names hold. No
// byte-order mark.
// Songs are printed in the order the cache returns the rows; a row with ID 0
// is left out (it still counts in NumSongs, which is the scan's own count).
//
// Compressed form: a 16-byte header of four unsigned 32-bit little-endian
// fields ("LMDZ", compressed size, text size, 0) and a zlib stream (level 9).
//
// Include as "musicdb.h" (target scanner_engine).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "scanrecords.h"

#define LMDZ_MAGIC "LMDZ"
#define LMDZ_HEADER_SIZE 16

// The documentation link printed in the root's URL attribute.
extern const char* const kMusicDbFormatUrl;

// Writes the music database to outFile, compressed or plain, from the rows
// with Seen=1; NumSongs and TotalLength are the given counts. The document is
// streamed row by row, so memory does not grow with the library.
//
// The file is written to a temporary file of this writer's own,
// "<outFile>.<random>.scanner.tmp" in the same folder (created exclusively,
// so two writers never share one), every write and the close are checked,
// and only then is it renamed over outFile (over the file outFile names when
// it is a symbolic link, not the link): a failure leaves an existing
// database untouched and removes the temporary file. An existing outFile
// with a second hard link, or in a folder that refuses new files, is
// rewritten in place from the complete temporary file (made in the data
// folder in the second case). Returns nullptr on success, else the result
// text (one of the kStatus* texts of scanner.h); *cause (when given) then
// receives the file and the system's reason ("<file>: <reason>").
const char* WriteMusicDatabaseTo(const char* outFile, bool compress, int32_t songCount,
                                 int32_t totalLength, std::string* cause = nullptr);

// The job's writer: takes OutFile and Compress from g_ScanSettings (under the
// settings lock), runs WriteMusicDatabaseTo and puts a failure text into
// g_ScanJob.statusText. Job thread.
void WriteMusicDatabase(int32_t songCount, int32_t totalLength);

// A tag text folded to printable ASCII: the text is read as UTF-8 and each
// character becomes its ASCII letters (e acute -> "e", sharp s -> "ss",
// Cyrillic and Greek letters transliterated: "\xD0\x96" -> "Zh"), or is
// dropped when it has none (CJK, symbols, controls). The Windows-1252 letters
// and signs keep the plain forms the database has always given them
// (U+201C -> '"', U+2013 -> '-'). A byte that is not part of a UTF-8
// character is folded as the Windows-1252 character it stands for (0xE9 ->
// 'e'). 0x20-0x7F stay as they are, so ASCII texts do not change. When a
// character was dropped, spaces left at either end go too.
std::string FoldToAscii(const char* text, size_t len);
std::string FoldToAscii(const char* text);
void FoldToAsciiInto(const char* text, size_t len, std::string* out);

// What the database cannot keep of a path or file name.
struct NameCheck {
    bool notUtf8 = false;   // some bytes are not UTF-8 (kept as "&#xHH;" each)
    bool controls = false;  // it holds control characters (dropped)
    bool exact() const { return !notUtf8 && !controls; }
};

// A path or file name as the database's Path and FN hold it, before the
// attribute printing: ASCII 0x20-0x7E as it is, every character beyond
// ASCII as a character reference "&#xE9;" (so an XML reader gets the real
// name back), a byte that is not part of a UTF-8 character as "&#xHH;" of
// its value, DEL as "&#x07F;", an "&" that begins "&#x" as "&#x026;";
// controls are dropped. *check (when given) says what was not kept exactly.
std::string EscapeName(const char* name, size_t len, NameCheck* check = nullptr);

// The length of the UTF-8 character at text (at most avail bytes); 0 when
// the bytes there are not one well-formed character.
size_t Utf8CharLength(const char* text, size_t avail);

// The same check without building the text.
NameCheck CheckName(const char* name, size_t len);

// Where to cut a UTF-8 text of len bytes to at most limit bytes without
// splitting a character: limit, or the start of the character it splits.
size_t Utf8CutPoint(const char* text, size_t len, size_t limit);

// New tracked text (release with zfree): bytes 0x20-0x7E copied, any other
// byte as "&#xHHH;". An "&" that begins "&#x" is written as "&#x026;", so a
// text can never smuggle its own character reference into the file. Returns
// nullptr only when the heap refuses.
char* EscapeText(const char* text);
