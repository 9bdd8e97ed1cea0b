#!/bin/sh
# Builds the fuzz target of the ChainInfo reader with clang-16 and, with a run count, runs it
# that many times.
#   tests/fuzz/build_chain_info_fuzz.sh OUT_DIR [RUNS]
# Like the lock file target it uses libstdc++ 12 (the reader needs floating-point from_chars,
# which libc++ 16 lacks), with the C++20 value of __cpp_concepts that clang 16 implements but
# does not yet announce, so that <expected> is not empty.
set -eu
out=${1:?usage: build_chain_info_fuzz.sh OUT_DIR [RUNS]}
runs=${2:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++-16}
# chain_info.cpp shares its line helpers with wallet.cpp, which brings the child-process
# wrapper; the fuzz target stubs what only the runs of the node program need.
# shellcheck disable=SC2086
$cxx -std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DFMT_HEADER_ONLY -I"$root/src" \
  "$root/tests/fuzz/chain_info_fuzz.cpp" "$root/src/commands/chain_info.cpp" "$root/src/commands/wallet.cpp" \
  "$root/src/platform/strict_json.cpp" "$root/src/platform/text.cpp" "$root/src/platform/base58.cpp" \
  "$root/src/platform/secret_text.cpp" "$root/src/platform/diag.cpp" "$root/src/platform/fd.cpp" \
  "$root/src/platform/process.cpp" -lsodium \
  -o "$out/chain_info_fuzz"
if [ -n "$runs" ]; then
  # New inputs go to the first folder (in OUT_DIR); the seeds in the checkout stay as they are.
  mkdir -p "$out/corpus/chain_info"
  "$out/chain_info_fuzz" -runs="$runs" -max_len=4096 "$out/corpus/chain_info" "$root/tests/fuzz/corpus/chain_info"
fi
