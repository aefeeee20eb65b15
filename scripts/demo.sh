#!/usr/bin/env bash
# Makes a small demo music library with real encoders (sox, lame, flac,
# oggenc) and scans it with songsweep-cli into a music database.
#
# Usage: scripts/demo.sh [BUILD_DIR]     (default: build)
#
# Everything lives under BUILD_DIR/demo: the library, the scanner's data
# folder (scanner.conf, music.db) and the database, so your own scanner
# settings are never touched. Running it again reuses the library and the
# cache. Needs no input.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "error: $*" >&2; exit 1; }

build="${1:-build}"
cli="$build/tools/songsweep-cli"
[ -x "$cli" ] || fail "$cli is missing: build the project first"
for tool in sox lame flac oggenc; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

demo="$(cd "$build" && pwd)/demo"
library="$demo/library"
data="$demo/data"
out="$demo/music.lmd"

make_library() {
  local tmp="$demo/library.new"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  local wav="$tmp/tone.wav"

  # tone SECONDS FREQUENCY
  tone() { sox -q -n -r 22050 -c 2 -b 16 "$wav" synth "$1" sine "$2" fade 0 "$1" 0.2; }

  # mp3 FILE SECONDS FREQ TITLE ARTIST ALBUM GENRE
  mp3() {
    tone "$2" "$3"
    mkdir -p "$(dirname "$tmp/$1")"
    lame --quiet -b 64 --add-id3v2 --ignore-tag-errors \
      --tt "$4" --ta "$5" --tl "$6" --tg "$7" "$wav" "$tmp/$1"
  }
  flac_() {
    tone "$2" "$3"
    mkdir -p "$(dirname "$tmp/$1")"
    flac -s -f --no-utf8-convert --tag="TITLE=$4" --tag="ARTIST=$5" --tag="ALBUM=$6" --tag="GENRE=$7" \
      -o "$tmp/$1" "$wav"
  }
  ogg() {
    tone "$2" "$3"
    mkdir -p "$(dirname "$tmp/$1")"
    oggenc -Q --utf8 -t "$4" -a "$5" -l "$6" -G "$7" -o "$tmp/$1" "$wav"
  }

  mp3  "Harbour Lights/Night Shift/01 Night Shift.mp3" 4 330 "Night Shift" "Harbour Lights" "Night Shift" "Ambient"
  mp3  "Harbour Lights/Night Shift/02 Don't Wait Up.mp3" 3 392 "Don't Wait Up" "Harbour Lights" "Night Shift" "Ambient"
  flac_ "Harbour Lights/Night Shift/03 Tide & Time.flac" 5 440 "Tide & Time" "Harbour Lights" "Night Shift" "Ambient"
  ogg  "Caf\xc3\xa9 Cr\xc3\xa8me/Premi\xc3\xa8re/01 \xc3\x89t\xc3\xa9.ogg" 3 523 \
       "$(printf '\xc3\x89t\xc3\xa9')" "$(printf 'Caf\xc3\xa9 Cr\xc3\xa8me')" "$(printf 'Premi\xc3\xa8re')" "Chanson"
  flac_ "Various/Studio \"B\" Sessions/01 Take One.flac" 4 587 'Take One (Live at "B")' "Various" 'Studio "B" Sessions' "Jazz"
  ogg  "Various/Studio \"B\" Sessions/02 Take Two.ogg" 6 659 "Take Two" "Various" 'Studio "B" Sessions' "Jazz"
  mp3  "Loose Tracks/jingle.mp3" 2 784 "Station Jingle" "Lumacast" "Idents" "Jingle"
  rm -f "$wav"

  # Names with non-ASCII bytes are made by printf above; turn the escapes in
  # the folder names into real bytes too.
  local f
  while IFS= read -r -d '' f; do
    local fixed
    fixed="$(printf '%b' "$f")"
    [ "$f" = "$fixed" ] || { mkdir -p "$(dirname "$fixed")"; mv "$f" "$fixed"; }
  done < <(find "$tmp" -depth -name '*\\x*' -print0)
  find "$tmp" -depth -type d -empty -delete

  rm -rf "$library"
  mv "$tmp" "$library"
}

mkdir -p "$demo" "$data"
if [ ! -d "$library" ]; then
  echo "Making the demo library in $library"
  make_library || fail "making the demo library failed"
fi

"$cli" --data-dir "$data" --folder "$library" --out "$out" </dev/null || fail "the scan failed"
echo
echo "Music database written to: $out"
echo "Scanner cache: $data/music.db"
