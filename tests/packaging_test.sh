#!/usr/bin/env bash
# Checks of the installed tree and the Debian package, with the distribution's
# own tools. Nothing is installed into the system: the build is installed
# into a staging folder (prefix STAGE/usr) and the package is only built and
# inspected.
#
#   packaging_test.sh stage    BUILD STAGE           install BUILD into STAGE
#   packaging_test.sh programs STAGE PROGRAM...      every program installed
#   packaging_test.sh desktop  STAGE                 desktop entries and icons
#   packaging_test.sh metainfo STAGE VERSION SHOTS   software-centre metadata
#   packaging_test.sh man      STAGE                 manual pages
#   packaging_test.sh units    STAGE                 the nightly rescan units
#   packaging_test.sh deb      BUILD STAGE           the Debian package
#   packaging_test.sh login    STAGE SETUP           the installed deckhand logs in over SSL
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is missing (scripts/install-deps.sh installs it)"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files of a tree, one relative path a line, sorted.
tree_files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

desktop_value() {  # FILE KEY: the value of KEY in the [Desktop Entry] group
  awk -v key="$2" '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }
  ' "$1"
}

stage() {
  local build=$1 stage=$2
  rm -rf "$stage"
  mkdir -p "$stage"
  cmake --install "$build" --prefix "$stage/usr" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
  echo "installed into $stage/usr:"
  tree_files "$stage/usr"
}

programs() {
  local stage=$1; shift
  local bin=$stage/usr/bin p
  for p in "$@"; do
    [ -x "$bin/$p" ] || fail "$p is not installed in bin/"
  done
  # Whatever lands on the path must be reachable: from the desktop menu or
  # through a manual page.
  for p in "$bin"/*; do
    p=${p##*/}
    local found=no d
    [ -e "$stage/usr/share/man/man1/$p.1.gz" ] && found=yes
    for d in "$stage"/usr/share/applications/*.desktop; do
      [ -e "$d" ] || continue
      [ "$(desktop_value "$d" Exec | awk '{print $1}')" = "$p" ] && found=yes
    done
    [ "$found" = yes ] || fail "$p is installed but has neither a desktop entry nor a manual page"
  done
  echo "programs: $(ls "$bin" | tr '\n' ' ')"
}

desktop() {
  need desktop-file-validate
  local stage=$1 d count=0
  for d in "$stage"/usr/share/applications/*.desktop; do
    [ -e "$d" ] || continue
    count=$((count + 1))
    local out
    out=$(desktop-file-validate "$d" 2>&1) || { echo "$out"; fail "desktop-file-validate rejects ${d##*/}"; }
    # Warnings count as failures too; hints are only shown.
    if grep -Eq 'error:|warning:' <<<"$out"; then echo "$out"; fail "${d##*/} has warnings"; fi
    [ -z "$out" ] || echo "$out"
    local exec icon
    exec=$(desktop_value "$d" Exec | awk '{print $1}')
    [ -n "$exec" ] && [ "${exec#/}" = "$exec" ] || fail "${d##*/}: Exec must name a program on the path, not '$exec'"
    [ -x "$stage/usr/bin/$exec" ] || fail "${d##*/}: Exec=$exec is not installed in bin/"
    icon=$(desktop_value "$d" Icon)
    [ -n "$icon" ] || fail "${d##*/} has no Icon"
    compgen -G "$stage/usr/share/icons/hicolor/*/apps/$icon.*" >/dev/null ||
      fail "${d##*/}: icon '$icon' is not installed under share/icons/hicolor"
    echo "ok ${d##*/}: $exec, icon $icon"
  done
  [ "$count" -gt 0 ] || fail "no desktop entry is installed"
}

# The software-centre listing: one AppStream metainfo file per desktop entry,
# named by the entry's id, valid for appstreamcli (errors and warnings fail),
# launching that entry and providing its program. VERSION is the package's;
# SHOTS is the script that takes the screenshots the listings show.
metainfo() {
  need appstreamcli
  need xmllint
  local stage=$1 version=$2 shots=$3
  local dir=$stage/usr/share/metainfo d count=0
  for d in "$stage"/usr/share/applications/*.desktop; do
    [ -e "$d" ] || continue
    count=$((count + 1))
    local id=${d##*/}; id=${id%.desktop}
    local file=$dir/$id.metainfo.xml
    [ -f "$file" ] || fail "${d##*/} has no $file"
    [[ $id =~ ^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*){2,}$ ]] || fail "$id is not a reverse-domain id"
    local out
    out=$(appstreamcli validate --no-net --pedantic --no-color "$file" 2>&1) ||
      { echo "$out"; fail "appstreamcli validate rejects ${file##*/}"; }
    if grep -Eq '^[EW]: ' <<<"$out"; then echo "$out"; fail "${file##*/} has errors or warnings"; fi
    grep -q '^[IP]: ' <<<"$out" && echo "$out"
    value() { xmllint --xpath "string($1)" "$file"; }
    [ "$(value /component/id)" = "$id" ] || fail "${file##*/}: the id is not $id"
    [ "$(value '/component/@type')" = desktop-application ] || fail "${file##*/} is not a desktop-application"
    [ "$(value "/component/launchable[@type='desktop-id']")" = "$id.desktop" ] ||
      fail "${file##*/} does not launch $id.desktop"
    local exec binary
    exec=$(desktop_value "$d" Exec | awk '{print $1}')
    binary=$(value /component/provides/binary)
    [ "$binary" = "$exec" ] || fail "${file##*/} provides '$binary', the entry runs '$exec'"
    [ "$(value /component/name)" = "$(desktop_value "$d" Name)" ] || fail "${file##*/}: the name differs from the entry's"
    [ "$(value '/component/releases/release[1]/@version')" = "$version" ] ||
      fail "${file##*/}: the newest release is not the package's version $version"
    [ -n "$(value '/component/content_rating/@type')" ] || fail "${file##*/} has no content rating"
    # Every screenshot is one the screenshot script takes; a package built
    # after taking them ships each in the doc folder.
    local url name shotdir=$stage/usr/share/doc/lumacast/screenshots
    for url in $(xmllint --xpath '/component/screenshots/screenshot/image/text()' "$file"); do
      name=${url##*/}
      grep -qE -- "(^|[ /\"])${name%.png}(\.png)?([ \"]|$)" "$shots" ||
        fail "${file##*/} shows $name, which ${shots##*/} does not take"
      [ ! -d "$shotdir" ] || [ -f "$shotdir/$name" ] || fail "$name is not shipped in $shotdir"
    done
    echo "ok ${file##*/}: launches $id.desktop, provides $binary"
  done
  [ "$count" -gt 0 ] || fail "no desktop entry is installed"
  local extra
  for extra in "$dir"/*; do
    [ -e "$extra" ] || continue
    extra=${extra##*/}
    [ -f "$stage/usr/share/applications/${extra%.metainfo.xml}.desktop" ] || fail "$extra belongs to no desktop entry"
  done
  # The installed tree as a whole: each listing finds its desktop entry and
  # icon where a software centre looks.
  out=$(appstreamcli validate-tree --no-net --no-color "$stage" 2>&1) ||
    { echo "$out"; fail "appstreamcli validate-tree rejects the installed tree"; }
  echo "ok appstreamcli validate-tree"
}

man_pages() {
  need man
  need lexgrog
  local stage=$1 page count=0
  for page in "$stage"/usr/share/man/man1/*.1.gz; do
    [ -e "$page" ] || continue
    count=$((count + 1))
    local name=${page##*/}; name=${name%.1.gz}
    [ -x "$stage/usr/bin/$name" ] || fail "manual page $name.1 has no installed program"
    # groff's complaints about the page source.
    local warnings
    # Wide, because the staging prefix makes the installed paths in the page
    # far longer than /usr does; a path wider than the line cannot be adjusted.
    warnings=$(MANWIDTH=200 man --warnings -l "$page" 2>&1 >"$work/$name.txt") || fail "man cannot show $name.1"
    [ -z "$warnings" ] || { echo "$warnings"; fail "$name.1 renders with warnings"; }
    # whatis and apropos read the NAME section.
    lexgrog "$page" | grep -- "$name - " >/dev/null || fail "$name.1: NAME section is not readable by lexgrog"
    if grep -q '@[A-Z_]*@' "$work/$name.txt"; then fail "$name.1 has an unfilled @VARIABLE@"; fi
    # Every option the program knows is described.
    local option missing=""
    for option in $("$stage/usr/bin/$name" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
      grep -qF -- "$option" "$work/$name.txt" || missing="$missing $option"
    done
    [ -z "$missing" ] || fail "$name.1 does not describe:$missing"
    # The installed paths it names are there.
    local path
    for path in $(grep -oE -- "$stage/usr/[^ ,;)\"]*" "$work/$name.txt" | sort -u); do
      compgen -G "$path" >/dev/null || fail "$name.1 names $path, which is not installed"
    done
    echo "ok $name.1"
  done
  [ "$count" -gt 0 ] || fail "no manual page is installed"
}

units() {
  need systemd-analyze
  need flac
  need sox
  local stage=$1
  local examples=$stage/usr/share/doc/lumacast/examples
  local service=$examples/songsweep-rescan.service timer=$examples/songsweep-rescan.timer
  local watch=$examples/songsweep-watch.service
  [ -f "$service" ] && [ -f "$timer" ] || fail "the rescan units are not installed in $examples"
  [ -f "$watch" ] || fail "the watch service is not installed in $examples"

  # A user manager needs a runtime folder even to check units; the manual
  # page check looks in the staged manual pages.
  mkdir -m 700 "$work/runtime"
  local out
  out=$(XDG_RUNTIME_DIR=$work/runtime MANPATH=$stage/usr/share/man \
        systemd-analyze verify --user "$service" "$timer" "$watch" 2>&1) ||
    { echo "$out"; fail "systemd-analyze verify rejects the units"; }
  [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify warns about the units"; }
  echo "ok systemd-analyze verify"

  # Run the service's command as the user manager would, for a user whose
  # scanner.conf names a music folder with one real song.
  local exec
  exec=$(sed -n 's/^ExecStart=//p' "$service")
  [ "$(wc -l <<<"$exec")" -eq 1 ] || fail "the service must have exactly one ExecStart"
  exec=${exec#[-@:+!]}
  local home=$work/home music=$work/music out_db=$work/out/music.lmd
  mkdir -p "$home/.local/share/Lumacast" "$music/Artist" "$work/out"
  sox -n -r 8000 -c 1 -b 16 "$work/tone.wav" synth 1 sine 440
  flac -s -f -T "TITLE=Night Song" -T "ARTIST=Test Artist" -o "$music/Artist/night song.flac" "$work/tone.wav"
  printf 'Main {\n\tOutFile %s\n\tMusicFolder1 %s/\n};\n' "$out_db" "$music" \
    >"$home/.local/share/Lumacast/scanner.conf"
  # shellcheck disable=SC2086  # the command line is split as systemd splits it here
  (cd "$home" && env -i HOME="$home" PATH=/usr/bin:/bin $exec) >"$work/scan.log" 2>&1 ||
    { cat "$work/scan.log"; fail "the service's command failed"; }
  grep -q 'Night Song' "$out_db" || { cat "$work/scan.log"; fail "the scan did not write the song to $out_db"; }
  [ -s "$home/.local/share/Lumacast/music.db" ] || fail "the scan cache was not made in the user's data folder"
  echo "ok the service's command scanned the user's music folder: $exec"
}

deb() {
  need cpack
  need dpkg-deb
  need lintian
  local build=$1 stage=$2
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  local debs=("$work"/pkg/lumacast*.deb)
  [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single lumacast*.deb"
  local deb=${debs[0]}
  echo "built ${deb##*/}"
  dpkg-deb --info "$deb"

  # The package holds exactly what cmake --install installs, under /usr.
  dpkg-deb --contents "$deb" >"$work/contents"
  awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sed 's|^\./usr/||' | LC_ALL=C sort >"$work/deb-files"
  tree_files "$stage/usr" >"$work/stage-files"
  diff -u "$work/stage-files" "$work/deb-files" || fail "the package's files differ from the installed tree"
  if awk '{ print $2 }' "$work/contents" | grep -v '^root/root$'; then fail "files not owned by root in the package"; fi
  if awk '{ print $6 }' "$work/contents" | grep -Ev '^\./($|usr/)'; then fail "files outside /usr in the package"; fi

  # The filled-in paths are the package's, not the build's.
  dpkg-deb -x "$deb" "$work/root"
  grep -qx 'ExecStart=/usr/bin/songsweep-cli' "$work/root/usr/share/doc/lumacast/examples/songsweep-rescan.service" ||
    fail "the packaged service does not run /usr/bin/songsweep-cli"
  grep -qx 'ExecStart=/usr/bin/songsweep-cli --watch' "$work/root/usr/share/doc/lumacast/examples/songsweep-watch.service" ||
    fail "the packaged watch service does not run /usr/bin/songsweep-cli --watch"
  if grep -rqF "$build" "$work/root/usr/share"; then fail "the package names the build folder"; fi

  # Every library a program links against comes from a package it depends
  # on, or from one that such a package depends on in turn (a library
  # package may be split, e.g. into a name for the symbols and one for the
  # files).
  local depends
  depends=$(dpkg-deb --field "$deb" Depends)
  [ -n "$depends" ] || fail "the package has no Depends"
  package_names() { tr ',|' '\n\n' | awk 'NF { sub(/:.*/, "", $1); print $1 }'; }
  package_names <<<"$depends" >"$work/depends"
  local dep
  for dep in $(cat "$work/depends"); do
    dpkg-query -W -f='${Depends}\n' "$dep" 2>/dev/null | package_names >>"$work/depends" || true
  done
  sort -u -o "$work/depends" "$work/depends"
  local program lib path
  : >"$work/needed"
  for program in "$work"/root/usr/bin/*; do
    while read -r lib; do
      # ldd names the dynamic loader by its path alone ("/lib64/ld-linux-x86-64.so.2
      # (0x...)"), so a program that lists it as NEEDED finds it that way.
      path=$(ldd "$program" | awk -v lib="$lib" '
        found { next }
        $1 == lib { print $3; found = 1 }
        $1 ~ ("/" lib "$") { print $1; found = 1 }')
      [ -n "$path" ] || fail "${program##*/} needs $lib, which is not found here"
      echo "${program##*/} $lib $path" >>"$work/needed"
    done < <(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')
  done
  # One dpkg -S for all libraries: it reads the whole package database.
  dpkg -S $(awk '{ print $3 }' "$work/needed" | sort -u) >"$work/owners" 2>/dev/null || true
  local owner
  while read -r program lib path; do
    owner=$(awk -v path="$path" '$2 == path { sub(/:.*/, "", $1); print $1; exit }' "$work/owners")
    # Merged /usr: the package database may know the library by its other name.
    [ -n "$owner" ] || owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null) ||
      fail "no package owns $path"
    owner=${owner%%:*}
    grep -qxF "$owner" "$work/depends" || fail "$program needs $lib from $owner, which is not in Depends: $depends"
  done <"$work/needed"
  echo "ok Depends: $depends"

  # lintian: errors and warnings fail, the rest is shown.
  local rc=0
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || rc=$?
  grep -v 'running with root privileges' "$work/lintian.log" || true
  [ "$rc" -eq 0 ] || fail "lintian reports errors or warnings"
  echo "ok lintian: no errors, no warnings"
}

# The installed deckhand, started from a temporary folder with no client
# certificate anywhere, logs in to the installed simulator over SSL (SETUP:
# the build's deckhand-practice-setup, which is not installed). Skipped (77)
# without a display.
login() {
  local stage=$1 setup=$2
  "$(dirname "$0")/deckhand_ssl_login.sh" auto "$stage/usr/bin/deckhand" "$setup" "$stage/usr/bin/stagehand-sim"
}

cmd=${1:-}
shift || true
case "$cmd" in
  stage) stage "$@" ;;
  programs) programs "$@" ;;
  desktop) desktop "$@" ;;
  metainfo) metainfo "$@" ;;
  man) man_pages "$@" ;;
  units) units "$@" ;;
  deb) deb "$@" ;;
  login) login "$@" ;;
  *) fail "unknown check '$cmd'" ;;
esac
