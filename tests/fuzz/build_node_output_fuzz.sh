#!/bin/sh
# Builds the fuzz targets of the node's log-line handling with clang-16 and libc++-16 (libstdc++
# 12's <expected> is empty under clang) and, with a run count, runs each that many times.
#   tests/fuzz/build_node_output_fuzz.sh OUT_DIR [RUNS]
set -eu
out=${1:?usage: build_node_output_fuzz.sh OUT_DIR [RUNS]}
runs=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++-16}
flags="-std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DFMT_HEADER_ONLY -I$root/src"
for target in strip_ansi sanitise_log_line self_update_cue; do
  # shellcheck disable=SC2086
  $cxx $flags "$root/tests/fuzz/${target}_fuzz.cpp" "$root/src/commands/node_output_text.cpp" \
    "$root/src/platform/text.cpp" -o "$out/${target}_fuzz" -l:libstdc++.so.6  # the fuzzer runtime itself uses libstdc++ (clang turns -lstdc++ into -lc++)
done
if [ -n "$runs" ]; then
  for target in strip_ansi sanitise_log_line self_update_cue; do
    # New inputs go to the first folder (in OUT_DIR); the seeds in the checkout stay as they are.
    mkdir -p "$out/corpus/${target}"
    "$out/${target}_fuzz" -runs="$runs" -max_len=4096 "$out/corpus/${target}" "$root/tests/fuzz/corpus/${target}"
  done
fi
