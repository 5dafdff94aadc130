#!/bin/sh
# The program built with EMP_PORTABLE, linked dynamically, imports nothing
# from the C library that only Linux has: what it uses there, every POSIX
# system has.
#
#   imports.sh PROGRAM
set -eu
prog=$1
linuxonly='copy_file_range|ppoll|sched_getaffinity|pipe2|epoll_[a-z_0-9]*|inotify_[a-z_0-9]*|signalfd|statx|renameat2|memfd_create|getrandom|[fl]?(get|set|list|remove)xattr|__libc_current_sigrtmin|__libc_current_sigrtmax'
imports=$(nm -D --undefined-only "$prog" | awk '{ print $NF }' | sed 's/@.*//')
# A program that imports nothing is not linked dynamically: there would be
# nothing to check.
if ! printf '%s\n' "$imports" | grep -qx 'read'; then
  echo "$prog imports no read(): not a dynamically linked program" >&2
  exit 1
fi
found=$(printf '%s\n' "$imports" | grep -Ex "$linuxonly" || true)
if [ -n "$found" ]; then
  echo "$prog imports what only Linux has:" >&2
  printf '  %s\n' $found >&2
  exit 1
fi
echo "$prog: $(printf '%s\n' "$imports" | wc -l) imports, none of them Linux only"
