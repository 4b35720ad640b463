#!/bin/sh
# nbdkit with a hard start, for the tests of the NBD harness itself
# (QLVHD_NBDKIT_HURDLE says which):
#   late_listen    the socket's path is there half a second before anything
#                  listens on it, as when nbdkit is held up between its bind
#                  and its listen on a loaded machine
#   refuse_fourth  the fourth connection open at once is refused
set -eu
case "${QLVHD_NBDKIT_HURDLE:-}" in
  late_listen)
    socket=
    previous=
    for argument in "$@"; do
      [ "$previous" = "-U" ] && socket=$argument
      previous=$argument
    done
    [ -n "$socket" ] || { echo "nbdkit_hurdle.sh: late_listen needs -U SOCKET" >&2; exit 2; }
    : > "$socket"
    sleep 0.5
    rm -f "$socket"
    exec nbdkit "$@"
    ;;
  refuse_fourth)
    exec nbdkit --filter=limit "$@" limit=3
    ;;
  *)
    echo "nbdkit_hurdle.sh: set QLVHD_NBDKIT_HURDLE to late_listen or refuse_fourth" >&2
    exit 2
    ;;
esac
