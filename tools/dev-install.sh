#!/bin/sh
# Install the working tree into a private library without building in place,
# so that several people can build from one checkout at once.
#   tools/dev-install.sh /tmp/lib-me
set -e
lib=${1:?usage: tools/dev-install.sh LIBDIR}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(mktemp -d)
mkdir -p "$lib"
tar -C "$top" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$build" -xf -
R CMD INSTALL --no-docs --no-multiarch -l "$lib" "$build" >"$build.log" 2>&1 || { cat "$build.log"; rm -rf "$build"; exit 1; }
grep -E ' (warning|error): ' "$build.log" || true
rm -rf "$build" "$build.log"
echo "installed into $lib"
