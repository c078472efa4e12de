#!/usr/bin/env bash
# Builds Kelvane (Qt 6 and, where Debian has what it needs, Qt 5) and prints its benchmark
# figures for both builds side by side: start-up and memory against a minimal Qt window, the cost
# of one JSON call, the conversion against FFmpeg run directly, memory during a long job, and
# the cost of reading one chunk of converter output, and an album of twelve files converted at
# once against FFmpeg run on them in turn and in parallel (bench/album_bench.py). Figures only;
# nothing here passes or fails.
# Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/build-dir.sh
scripts/build.sh
builds="Qt 6=$(build_dir)"
if KELVANE_QT_VERSION=5 scripts/install-deps.sh; then
    KELVANE_QT_VERSION=5 scripts/build.sh
    builds+=";Qt 5=$(KELVANE_QT_VERSION=5 build_dir)"
fi
"$(build_dir)/bench/reader-bench"
export KELVANE_BENCH_BUILDS="$builds" PYTHONDONTWRITEBYTECODE=1
/usr/bin/python3 bench/run_benchmarks.py
/usr/bin/python3 bench/album_bench.py
