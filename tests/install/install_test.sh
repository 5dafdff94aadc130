#!/usr/bin/env bash
# cmake --install into a scratch prefix, with and without DESTDIR: the
# program and its manual page land where they should, --help and --version
# answer from there, any other argument is ignored, and the page renders
# with no warning.
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR VERSION
set -uo pipefail
cmake=$1 build=$2 src=$3 version=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bad=0
fail() { echo "FAIL: $*"; bad=1; }

# Every case: how it is installed, and where the prefix then lies.
check() {  # NAME ROOT PREFIX [DESTDIR [SYMBOLS]]: SYMBOLS no installs with --strip
  local name=$1 root=$2 prefix=$3 dest=${4:-}
  local strip=()
  [ "${5:-yes}" = no ] && strip=(--strip)
  if ! DESTDIR=$dest "$cmake" --install "$build" --prefix "$prefix" "${strip[@]}" >"$tmp/$name.log" 2>&1; then
    fail "$name: cmake --install"; cat "$tmp/$name.log"; return
  fi
  local bin=$root/bin/emp man=$root/share/man/man1/emp.1.gz
  [ -x "$bin" ] || { fail "$name: no program at $bin"; return; }
  [ -f "$man" ] || { fail "$name: no manual page at $man"; return; }
  # The program, its page, the documents and the shell completion: Debian's
  # own documents go into the package alone.
  local files want
  files=$(cd "$root" && find . -type f | sort | tr '\n' ' ')
  want=$( (cd "$src" && printf './share/doc/emp/%s\n' README.md docs/*.md
    echo ./bin/emp ./share/man/man1/emp.1.gz ./share/bash-completion/completions/emp
    echo ./share/zsh/site-functions/_emp) | tr ' ' '\n' | sort | tr '\n' ' ')
  [ "$files" = "$want" ] || fail "$name: installed files: $files, not $want"
  cmp -s "$src/README.md" "$root/share/doc/emp/README.md" || fail "$name: README.md differs"
  # --strip strips the program; a plain install keeps what the build put in.
  local symbols=yes
  readelf -S "$bin" | grep -q '\.symtab' || symbols=no
  [ "$symbols" = "${5:-yes}" ] || fail "$name: symbols in the program: $symbols, not ${5:-yes}"

  local out rc
  out=$(cd "$tmp" && "$bin" --help </dev/null); rc=$?
  [ $rc = 0 ] || fail "$name: --help exit $rc"
  [[ $out == "Usage: emp "* ]] || fail "$name: --help says: $out"
  grep -q 'EMP.DAT' <<<"$out" || fail "$name: --help names no data file"
  grep -q 'man emp' <<<"$out" || fail "$name: --help names no manual"
  out=$(cd "$tmp" && "$bin" --version </dev/null); rc=$?
  [ $rc = 0 ] && [ "$out" = "emp $version" ] || fail "$name: --version: exit $rc, '$out'"
  [ ! -e "$tmp/EMP.DAT" ] || fail "$name: --help or --version made EMP.DAT"

  # The page: no warning from groff, and the version the program gives.
  local page warn
  page=$(gzip -dc "$man") || fail "$name: manual page is no gzip file"
  warn=$(groff -man -ww -z 2>&1 <<<"$page")
  [ -z "$warn" ] || fail "$name: groff warns: $warn"
  [[ ${page%%$'\n'*} == *"\"emp $version\""* ]] || fail "$name: page is not of version $version"
}

check prefix "$tmp/prefix" "$tmp/prefix"
check destdir "$tmp/stage/opt/emp" /opt/emp "$tmp/stage"
check stripped "$tmp/strip/opt/emp" /opt/emp "$tmp/strip" no
# The completion installed is the one tests/completion drives.
cmp -s "$src/completion/emp.bash" "$tmp/prefix/share/bash-completion/completions/emp" ||
  fail "the bash completion installed differs from completion/emp.bash"

# A scripted session stores what it was given.
run() {  # DIR ARG...: the session's output and exit status, and EMP.DAT
  local dir=$tmp/$1
  shift
  mkdir "$dir"
  (cd "$dir" && printf '1\nAnn 30 1200\nn\n2\n\n5\n' | "$tmp/prefix/bin/emp" "$@"; echo "exit $?") >"$dir.out" 2>&1
}
run none
[ "$(stat -c %s "$tmp/none/EMP.DAT")" = 48 ] || fail "the session stored no record"
# An option or command it does not know is a usage error: status 2, one line
# on standard error, no menu and no data file.
run other -x --helps --version-
[ "$(cat "$tmp/other.out")" = "emp: no option -x; see emp --help"$'\n'"exit 2" ] ||
  fail "an unknown option: $(cat "$tmp/other.out")"
[ ! -e "$tmp/other/EMP.DAT" ] || fail "an unknown option made EMP.DAT"
# The command line, and the menu on the same file.
(cd "$tmp/none" && "$tmp/prefix/bin/emp" add Bob 41 950.5 && "$tmp/prefix/bin/emp" list) >"$tmp/cli.out" 2>&1 ||
  fail "add and list: $(cat "$tmp/cli.out")"
[ "$(cat "$tmp/cli.out")" = $'Ann 30 1200.00\nBob 41 950.50' ] || fail "add and list: $(cat "$tmp/cli.out")"

# Output that cannot be written is a failure, as for any tool.
if [ -w /dev/full ]; then
  "$tmp/prefix/bin/emp" --version >/dev/full 2>/dev/null && fail "--version to a full disk: exit 0"
fi

[ $bad = 0 ] && echo "install: all cases passed"
exit $bad
