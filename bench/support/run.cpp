/*
 * Runs the selected benchmarks and keeps each successful run's adjusted real and CPU time under
 * its full name, so that `find` and `find_prefix` can supply times for ratio lines once
 * `run_benchmarks` returns. Recorded runs are still passed on to the console output.
 */
#include "bench/support/run.h"

#include <cstdio>

namespace varnel::bench {

bool run_benchmarks(int& argc, char** argv, benchmark::BenchmarkReporter* reporter) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags stop before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  if (reporter)
    benchmark::RunSpecifiedBenchmarks(reporter);
  else
    benchmark::RunSpecifiedBenchmarks();
  return true;
}

void TimeRecorder::ReportRuns(const std::vector<Run>& runs) {
  // Failed runs are skipped, so their names give null. A later run of the same name overwrites the
  // earlier one.
  for (const Run& r : runs)
    if (!r.error_occurred) times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
  ConsoleReporter::ReportRuns(runs);
}

const TimeRecorder::Times* TimeRecorder::find(const std::string& name) const {
  const auto it = times_.find(name);
  return it == times_.end() ? nullptr : &it->second;
}

const TimeRecorder::Times* TimeRecorder::find_prefix(std::string_view prefix) const {
  // The names that start with `prefix` follow one another from the first name not below it.
  const auto it = times_.lower_bound(std::string(prefix));
  return it != times_.end() && std::string_view(it->first).starts_with(prefix) ? &it->second : nullptr;
}

std::map<std::string, double>& timings() {
  static std::map<std::string, double> t;
  return t;
}

void print_ratio_to_git(const char* label, double ours, double git) {
  // With ours 0.012 s and git 0.020 s, this prints 12.0 ms, 20.0 ms and ratio 0.60.
  std::printf("%-20s %8.1f ms   git %8.1f ms   ratio %.2f\n", label, ours * 1e3, git * 1e3, ours / git);
}

}  // namespace varnel::bench
