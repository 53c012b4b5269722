#pragma once
// What every benchmark program does around its benchmarks: start Google Benchmark from the command
// line, run the selected benchmarks while keeping their times, and print ours beside git's for the
// same work, measured in the same run (the machine is shared, so only such ratios mean anything).

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::bench {

// Initializes Google Benchmark from the command line and runs the selected benchmarks through
// `reporter` (the console's when null). False, after saying so, when an argument is not known.
bool run_benchmarks(int& argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr);

// The console's report, keeping the real and CPU time of every run and aggregate that did not fail,
// in each benchmark's own time unit, under its full name ("BM_Load", "NAME/repeats:5_median").
class TimeRecorder : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0.0;
    double cpu = 0.0;
  };
  explicit TimeRecorder(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  // The times recorded under `name`, or null.
  const Times* find(const std::string& name) const;
  // The times of the first name, in name order, that starts with `prefix`, or null.
  const Times* find_prefix(std::string_view prefix) const;

 private:
  std::map<std::string, Times> times_;
};

// Seconds per iteration that benchmarks measure themselves (around the work alone, without their
// set-up), by name, for the ratios printed after the runs.
std::map<std::string, double>& timings();

// "LABEL   N ms   git M ms   ratio R" (times in seconds): the line bench/ratios.sh collects.
void print_ratio_to_git(const char* label, double ours, double git);

}  // namespace varnel::bench
