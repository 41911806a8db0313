#!/bin/sh
# Stands in for macOS's hdiutil in the update tests. "attach IMAGE -nobrowse" takes a folder for
# the image: it is copied to "$FAKE_HDIUTIL_VOLUMES/Vantorel 1.2.3", and that mount point printed
# as hdiutil prints it (or $FAKE_HDIUTIL_PRINT instead, when set). "detach MOUNT -quiet" removes
# it. Each call goes to $FAKE_HDIUTIL_LOG, its arguments joined by "|".
log() { printf '%s\n' "$*" >> "${FAKE_HDIUTIL_LOG:-/dev/null}"; }
case "$1" in
  attach)
    log "attach|$2|$3"
    [ "$3" = "-nobrowse" ] || exit 2
    [ -d "$2" ] || { echo "hdiutil: attach failed - No such file or directory" >&2; exit 1; }
    if [ -n "$FAKE_HDIUTIL_PRINT" ]; then printf '%s\n' "$FAKE_HDIUTIL_PRINT"; exit 0; fi
    vol="$FAKE_HDIUTIL_VOLUMES/Vantorel 1.2.3"
    rm -rf "$vol" && mkdir -p "$vol" && cp -R "$2"/. "$vol"/ || exit 1
    printf '/dev/disk4          \tGUID_partition_scheme          \t\n'
    printf '/dev/disk4s1        \tApple_HFS                      \t%s\n' "$vol"
    ;;
  detach)
    log "detach|$2|$3"
    [ "$3" = "-quiet" ] || exit 2
    [ -d "$2" ] || { echo "hdiutil: detach failed - No such file or directory" >&2; exit 1; }
    rm -rf "$2"
    ;;
  *) exit 2 ;;
esac
