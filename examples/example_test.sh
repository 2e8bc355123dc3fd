#!/bin/sh
# Runs the example host against a given build of the library, then checks what it wrote and
# that it reported progress. Usage: example_test.sh EXAMPLE LIBRARY CHECKER OUT.tif
set -eu
log=$4.log
"$1" "$4" "$2" > "$log" || { cat "$log"; echo "example_test: the example failed" >&2; exit 1; }
cat "$log"
grep -q '^page 2: [0-9]*%$' "$log" || { echo "example_test: no progress reported" >&2; exit 1; }
"$3" "$4"
