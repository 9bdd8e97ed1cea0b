#!/bin/sh
# Builds the fuzz target of the lock file reader with clang-16 and, with a run count, runs it
# that many times.
#   tests/fuzz/build_lock_file_fuzz.sh OUT_DIR [RUNS]
# The reader needs floating-point from_chars, which libc++ 16 lacks, so this target uses
# libstdc++ 12; its <expected> is guarded by the C++20 value of __cpp_concepts, which clang 16
# implements but does not yet announce.
set -eu
out=${1:?usage: build_lock_file_fuzz.sh OUT_DIR [RUNS]}
runs=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++-16}
# shellcheck disable=SC2086
$cxx -std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DFMT_HEADER_ONLY -I"$root/src" \
  "$root/tests/fuzz/lock_file_fuzz.cpp" "$root/src/commands/lock_file.cpp" "$root/src/platform/strict_json.cpp" \
  "$root/src/platform/text.cpp" "$root/src/platform/fd.cpp" "$root/src/platform/diag.cpp" \
  -o "$out/lock_file_fuzz"
if [ -n "$runs" ]; then
  # New inputs go to the first folder (in OUT_DIR); the seeds in the checkout stay as they are.
  mkdir -p "$out/corpus/lock_file"
  "$out/lock_file_fuzz" -runs="$runs" -max_len=4096 "$out/corpus/lock_file" "$root/tests/fuzz/corpus/lock_file"
fi
