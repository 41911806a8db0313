#!/bin/sh
# Stands in for macOS's codesign in the update tests. A bundle counts as signed when it holds
# Contents/_CodeSignature/signed; that file's text is its identifier.
#   -d -r- BUNDLE                              prints its designated requirement
#   --verify --deep --strict -R=REQ BUNDLE     0 when it is signed and meets REQ
signed() { [ -f "$1/Contents/_CodeSignature/signed" ]; }
requirement() { printf 'identifier "%s" and anchor apple generic' "$(cat "$1/Contents/_CodeSignature/signed")"; }
case "$1" in
  -d)
    [ "$2" = "-r-" ] || exit 2
    signed "$3" || { echo "$3: code object is not signed at all" >&2; exit 1; }
    echo "Executable=$3/Contents/MacOS/Vantorel" >&2
    printf 'designated => %s\n' "$(requirement "$3")"
    ;;
  --verify)
    [ "$2 $3" = "--deep --strict" ] || exit 2
    req="${4#-R=}"
    signed "$5" || { echo "$5: code object is not signed at all" >&2; exit 1; }
    [ "$req" = "$(requirement "$5")" ] || { echo "$5: does not satisfy its designated Requirement" >&2; exit 3; }
    ;;
  *) exit 2 ;;
esac
