#!/usr/bin/env bash
# The bash completion, driven as bash drives it: the line split into
# COMP_WORDS (at blanks, and at '=' as COMP_WORDBREAKS has it), then the
# function `complete` names for emp called, and COMPREPLY compared.
#
#   bash_test.sh COMPLETION_FILE
set -uo pipefail
file=$1
bad=0
fail() { echo "FAIL: $*"; bad=1; }

# shellcheck source=/dev/null
source "$file" || { echo "FAIL: $file does not load"; exit 1; }
spec=$(complete -p emp 2>/dev/null) || { echo "FAIL: no completion for emp"; exit 1; }
func=$(sed -n 's/.*-F \([^ ]*\).*/\1/p' <<<"$spec")
[ -n "$func" ] || { echo "FAIL: emp's completion names no function: $spec"; exit 1; }

cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
touch staff.dat staff.csv other.txt

# LINE EXPECTED...: what completing at the end of LINE offers, in any order.
offers() {
  local line=$1
  shift
  COMP_WORDS=()
  local w
  for w in $line; do
    while [[ $w == *=* ]]; do
      [ -n "${w%%=*}" ] && COMP_WORDS+=("${w%%=*}")
      COMP_WORDS+=("=")
      w=${w#*=}
    done
    [ -n "$w" ] && COMP_WORDS+=("$w")
  done
  [[ $line == *' ' || $line == *= ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  "$func" emp "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$#" -eq 0 ] && want=""
  [ "${#COMPREPLY[@]}" -eq 0 ] && got=""
  [ "$got" = "$want" ] || fail "'$line': offers '$got', not '$want'"
}

commands=(list add modify delete import export help)
offers 'emp ' "${commands[@]}"
offers 'emp li' list
offers 'emp e' export
offers 'emp -' -f --file -h --help -V --version --
offers 'emp --v' --version
offers 'emp -f ' staff.dat staff.csv other.txt
offers 'emp -f staff.d' staff.dat
offers 'emp --file staff.c' staff.csv
offers 'emp --file=st' staff.dat staff.csv
offers 'emp -f staff.dat ' "${commands[@]}"
offers 'emp -f staff.dat d' delete
offers 'emp -- ' "${commands[@]}"
offers 'emp list --' --quiet --help --format --lf --crlf --
offers 'emp list --format ' text csv json
offers 'emp list --format j' json
offers 'emp list --format=' text csv json
offers 'emp list --format=c' csv
offers 'emp -f staff.dat list --format=t' text
offers 'emp export --' --quiet --help --lf --crlf --
offers 'emp export --c' --crlf
offers 'emp import --format ' csv
offers 'emp import --format=' csv
offers 'emp import staff.c' staff.csv
offers 'emp import -' - -h --help --quiet --format --
offers 'emp add --' --quiet --help --
offers 'emp delete -' -h --help --quiet --
offers 'emp help ' "${commands[@]}"
offers 'emp help mo' modify
offers 'emp add Ann ' 

[ $bad = 0 ] && echo "bash completion: every case as expected"
exit $bad
