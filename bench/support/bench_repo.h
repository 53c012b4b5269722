#pragma once
// The repository that every benchmark measures, and small helpers to measure git on the same data.
//
// By default a large repository is generated once with git fast-import (deterministic: the same
// commits, ids and files on every machine) and cached under /var/tmp/varnel-bench/; it is made
// again only when missing or when the generator's version changes. Setting VARNEL_BENCH_REPO to
// a local repository measures that one instead.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace varnel::bench {

// $VARNEL_BENCH_REPO when set and non-empty, otherwise generated_repository().
std::filesystem::path repository();

// The generated repository (a normal repository with its work tree checked out on main):
// about 150,000 commits with topic branches merged back, about 1,000 branch tips (many of them
// stale branches forked from old commits, so around a thousand lanes are open at once near the
// top of the history), about 1,000 tags (half annotated) spread over the history, and a tree of
// 3,000 files in nested folders. Generating it takes a minute or so; the path is cached.
std::filesystem::path generated_repository();

// A repository of one million commits (generated once with git fast-import under
// /var/tmp/varnel-bench/million, like the one above): a main line with topic branches merged
// back and a few hundred long-lived branch tips, a small tree that one commit in eight changes,
// and subjects and authors as varied as the large repository's. Made for what only length
// shows: memory per commit, and walks beyond one load. Generating it takes a few minutes.
std::filesystem::path million_repository();

// A copy of repository() with a commit-graph and its changed-path filters written into it
// (`git commit-graph write --reachable --changed-paths`), as git maintenance leaves many real
// repositories. The copy shares the original's object and pack files through hard links and is
// kept under /var/tmp/varnel-bench/ beside the generated repository (for $VARNEL_BENCH_REPO, a
// copy named after its path), made again when the original's references change.
std::filesystem::path graph_repository();

// A few paths that exist in the generated repository's tree (a file, a folder, another file),
// useful as path limits. For another repository, pick your own.
std::vector<std::string> sample_paths();

// Runs "git -C repo args..." without a shell and returns its standard output (the bytes are
// read in full, as a consumer of git's output would). Standard error is discarded. Aborts the
// process with a message when git cannot run or fails, since a benchmark without its baseline
// is meaningless.
std::string git_output(const std::filesystem::path& repo, const std::vector<std::string>& args);

// Runs argv (argv[0] looked up in PATH) and reads its standard output to the end without keeping
// it; returns the number of bytes. Its standard error goes to `err` when given.
std::size_t drain_program(const std::vector<std::string>& argv, std::string* err = nullptr);

// The process's peak resident set size in megabytes (getrusage ru_maxrss).
double peak_memory_mb();

}  // namespace varnel::bench
