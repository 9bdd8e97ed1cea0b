#!/bin/sh
# Builds the fuzz target of the archive extractor with clang-16 and, with a run count, runs it
# that many times. The target writes below TMPDIR (one private folder per process, removed at
# the end).
#   tests/fuzz/build_archive_extract_fuzz.sh OUT_DIR [RUNS]
# The extractor reads through Debian's libarchive, which is not instrumented: coverage guides
# the search through our own code only.
set -eu
out=${1:?usage: build_archive_extract_fuzz.sh OUT_DIR [RUNS]}
runs=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++-16}
# shellcheck disable=SC2086
$cxx -std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DFMT_HEADER_ONLY -I"$root/src" \
  "$root/tests/fuzz/archive_extract_fuzz.cpp" "$root/src/commands/archive_extract.cpp" \
  "$root/src/platform/text.cpp" "$root/src/platform/fd.cpp" \
  -o "$out/archive_extract_fuzz" -larchive -l:libstdc++.so.6  # the fuzzer runtime itself uses libstdc++ (clang turns -lstdc++ into -lc++)
if [ -n "$runs" ]; then
  # New inputs go to the first folder (in OUT_DIR); the seeds in the checkout stay as they are.
  mkdir -p "$out/corpus/archive_extract"
  "$out/archive_extract_fuzz" -runs="$runs" -max_len=4096 "$out/corpus/archive_extract" \
    "$root/tests/fuzz/corpus/archive_extract"
fi
