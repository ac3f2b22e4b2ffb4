#!/usr/bin/env bash
# Builds the hook-line fuzz target with libFuzzer (clang 16 with libc++, AddressSanitizer and
# UBSan) and runs a bounded campaign. Not part of the tests or of `make bench`.
#   bench/fuzz/run.sh [seconds]   (default 600)
# Needs the Debian packages clang-16, libc++-16-dev, libc++abi-16-dev and libclang-rt-16-dev
# (g++'s standard library needs a newer clang than Debian 12's for std::expected, hence libc++,
# and fmt is used header-only; libFuzzer itself brings libstdc++ along). Findings land in build-fuzz/ as crash-*, leak-*, timeout-* files.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
out=build-fuzz
mkdir -p "$out/corpus"
sources=(src/island/pipe.cpp src/island/recap.cpp src/core/json.cpp src/core/data_dir.cpp src/core/log.cpp src/core/sys.cpp
         src/pages/events.cpp src/agent/decisions.cpp src/core/runtime.cpp bench/fuzz/hook_line_fuzz.cpp)
libfuzzer=$(clang++-16 -print-file-name=libclang_rt.fuzzer-x86_64.a)
[ -f "$libfuzzer" ] || libfuzzer=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
clang++-16 -std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer-no-link,address,undefined \
  -fno-sanitize-recover=undefined -DFMT_HEADER_ONLY -DBOOST_ASIO_NO_DEPRECATED -Isrc "${sources[@]}" \
  "$libfuzzer" "$(g++ -print-file-name=libstdc++.so)" -lpthread -o "$out/hook_line_fuzz"
cp bench/fuzz/seeds/* "$out/corpus/"
"$out/hook_line_fuzz" "$out/corpus" -dict=bench/fuzz/hook.dict -max_len=65536 -max_total_time="$seconds" \
  -artifact_prefix="$out/" -print_final_stats=1 >"$out/fuzz.log" 2>&1 || true
grep -E '^(#[0-9]+ +DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)' "$out/fuzz.log"
ls "$out" | grep -E '^(crash|leak|timeout|oom)-' || echo "no findings"
