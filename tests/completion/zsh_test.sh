#!/usr/bin/env bash
# The zsh completion, typed as a user types it: zsh in a tmux pane with the
# completion's directory first in fpath, a line typed, Tab pressed, and the
# line (or the choices listed under it) read back from the screen. Skipped
# (status 77) where zsh is not installed.
#
#   zsh_test.sh COMPLETION_DIR PROGRAM_DIR
set -uo pipefail
dir=$1 bindir=$2
command -v zsh >/dev/null || { echo "zsh is not installed: skipped"; exit 77; }
bad=0
fail() { echo "FAIL: $*"; bad=1; }
tmp=$(mktemp -d)
sock=emp-zsh-$$
trap 'tmux -L "$sock" kill-server 2>/dev/null; rm -rf "$tmp"' EXIT
touch "$tmp/staff.dat" "$tmp/staff.csv"

tmux -L "$sock" -f /dev/null new-session -d -x 120 -y 30 -c "$tmp" \
  "env -i HOME=$tmp TERM=xterm PATH=$bindir:/usr/bin:/bin zsh -f"
t() { tmux -L "$sock" "$@"; }
screen() { t capture-pane -p; }
# Waits until the screen holds TEXT; false after a few seconds.
waitfor() {
  local i
  for ((i = 0; i < 100; i++)); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  return 1
}
t send-keys "PS1='%% '; fpath=($dir \$fpath); autoload -U compinit; compinit -u -D; echo rea''dy" Enter
waitfor ready || { echo "FAIL: zsh did not start"; screen; exit 1; }

# TYPED TEXT: Tab pressed after TYPED shows TEXT on the screen.
shows() {
  local typed=$1 text=$2
  t send-keys C-c
  t send-keys clear Enter
  sleep 0.1
  t send-keys -l "$typed"
  t send-keys Tab
  waitfor "$text" || { fail "'$typed<Tab>' shows no '$text':"; screen; }
}

shows 'emp li' '% emp list'
shows 'emp ex' '% emp export'
shows 'emp --vers' '% emp --version'
shows 'emp -f staff.d' '% emp -f staff.dat'
shows 'emp list --format=j' '% emp list --format=json'
shows 'emp list --format=' 'json'
shows 'emp export --c' '% emp export --crlf'
shows 'emp import --format=' '% emp import --format=csv'
shows 'emp import staff.c' '% emp import staff.csv'
shows 'emp help mo' '% emp help modify'
shows 'emp -f staff.dat de' '% emp -f staff.dat delete'

[ $bad = 0 ] && echo "zsh completion: every case as expected"
exit $bad
