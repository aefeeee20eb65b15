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
// they are; a value holding a double quote goes between single quotes. Every
// text goes through FoldToAscii and EscapeText first, so the file is plain
// ASCII and well-formed whatever bytes the tags hold. No byte-order mark.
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

// Folds a text to printable ASCII in place: 0x20-0x7F stay, Windows-1252
// letters become their plain letter (0xE9 -> 'e', 0x93 -> '"'), every other
// byte (controls, the rest from 0x80) is removed. Returns text.
char* FoldToAscii(char* text);

// New tracked text (release with zfree): bytes 0x20-0x7E copied, any other
// byte as "&#xHHH;". An "&" that begins "&#x" is written as "&#x026;", so a
// text can never smuggle its own character reference into the file. Returns
// nullptr only when the heap refuses.
char* EscapeText(const char* text);
