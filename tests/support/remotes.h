#pragma once
// Remote set-ups for the tests of remote commands run as jobs: a bare remote beside a repository
// that others push from and the work repository, and an upload-pack the test holds at fixed points.

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/repo.h"

namespace varnel::testing {

// A bare remote `base`/`name` with main and old, a repository that others push from, and a work
// repository that has fetched main and tracks it. Every commit id is the same in every instance.
struct Remotes {
  std::filesystem::path origin;
  TestRepo other;
  TestRepo work;
  explicit Remotes(const std::filesystem::path& base, const std::string& name = "origin.git") : origin(base / name) {
    other.git({"init", "--quiet", "--bare", origin.string()});
    other.commit_files("base", {{"a.txt", "a\n"}});
    other.git({"remote", "add", "origin", origin.string()});
    other.git({"push", "--quiet", "origin", "main", "main:old"});
    work.git({"remote", "add", "origin", origin.string()});
    work.git({"fetch", "--quiet", "origin"});
    work.git({"switch", "--quiet", "-C", "main", "--track", "origin/main"});
  }
  // A commit of forty files pushed by the other side: enough objects for git to count them.
  // Each round writes other contents.
  void other_pushes_many(int round = 0) {
    for (int i = 0; i < 40; ++i)
      other.write("f" + std::to_string(i) + ".txt", std::string(2000 + round, static_cast<char>('a' + (i + round) % 26)) + "\n");
    other.commit("many " + std::to_string(round));
    other.git({"push", "--quiet", "origin", "main"});
  }
  // Every reference and branch configuration of both sides and the work tree's status; the
  // remote's location differs between twins and is left out.
  std::string state() {
    std::string s = work.git({"for-each-ref", "--format=%(refname) %(objectname) %(upstream)"});
    s += work.git({"status", "--porcelain=v2", "--branch"});
    s += work.try_git({"config", "--get-regexp", "^branch\\."}).out;
    s += other.git({"--git-dir", origin.string(), "for-each-ref", "--format=%(refname) %(objectname)"});
    return s;
  }
  bool lock_left() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(work.dir() / ".git"))
      if (e.path().extension() == ".lock") return true;
    return false;
  }
};

// The work repository's fetches go through an upload-pack that the test holds: before it serves
// while `before` exists (a remote that hangs), and after it has served, git's references already
// updated, while `after` exists. It leaves `started` and `served` behind as it goes.
struct HeldRemote {
  std::filesystem::path dir;
  explicit HeldRemote(TestRepo& work) : dir(work.dir() / ".git" / "held") {
    std::filesystem::create_directories(dir);
    const std::filesystem::path script = dir / "upload-pack";
    work.write(".git/held/upload-pack",
               "#!/bin/sh\n"
               "touch '" + started().string() + "'\n"
               "while [ -e '" + before().string() + "' ]; do sleep 0.02; done\n"
               "git-upload-pack \"$@\"\n"
               "status=$?\n"
               "touch '" + served().string() + "'\n"
               "while [ -e '" + after().string() + "' ]; do sleep 0.02; done\n"
               "exit $status\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    work.git({"config", "remote.origin.uploadpack", script.string()});
  }
  std::filesystem::path before() const { return dir / "hold-before"; }
  std::filesystem::path after() const { return dir / "hold-after"; }
  std::filesystem::path started() const { return dir / "started"; }
  std::filesystem::path served() const { return dir / "served"; }
  static void hold(const std::filesystem::path& p) { std::ofstream(p) << ""; }
};

}  // namespace varnel::testing
