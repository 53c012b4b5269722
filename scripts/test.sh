#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UBSan, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# A few seconds of every fuzz target first (its own clang build), then the whole suite.
bash "$root/scripts/fuzz.sh" 5
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_SANITIZE=ON -DVARNEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)"

# The worker thread's suites again under ThreadSanitizer, in their own build: no report may appear.
tsan="$root/build-tsan"
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_TSAN=ON -DVARNEL_BENCH=OFF >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target jobs_test session_test session_actions_test remote_session_test blame_test search_test \
  history_walk_test
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
for suite in jobs_test session_test session_actions_test remote_session_test blame_test search_test history_walk_test; do "$tsan/$suite" --gtest_brief=1; done
