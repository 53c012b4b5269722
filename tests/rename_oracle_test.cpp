// Rename and copy pairing against git on generated commits: which files pair up (exact moves,
// same basenames, the similarity matrix, the rename limit, copies), and the similarity score of
// every pair, compared with `git diff -M --name-status` and `git diff -C --name-status`.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/diff.h"
#include "core/git2.h"
#include "core/tree_changes.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

using testing::TestRepo;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::string body(Rng& rng, int lines, const std::string& tag) {
  std::string out;
  for (int i = 0; i < lines; ++i)
    out += tag + " " + std::to_string(i) + " value " + std::to_string(rng.below(100000)) + ";\n";
  return out;
}

// Replaces about `percent` of the lines with new ones.
std::string edit(Rng& rng, const std::string& text, int percent) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    nl = nl == std::string::npos ? text.size() : nl + 1;
    if (static_cast<int>(rng.below(100)) < percent) out += "changed " + std::to_string(rng.next() % 100000) + "\n";
    else out += text.substr(pos, nl - pos);
    pos = nl;
  }
  return out;
}

// Commits given as full trees (path -> content) through fast-import; "->link:" contents are
// symbolic links.
class Builder {
 public:
  explicit Builder(TestRepo& repo) : repo_(repo) {}

  void commit(const std::map<std::string, std::string>& files) {
    std::string& s = stream_;
    s += "commit refs/heads/main\nmark :" + std::to_string(++mark_) + "\n";
    s += "committer A <a@example.com> " + std::to_string(1700000000 + mark_ * 60) + " +0000\ndata 2\nc\n";
    if (mark_ > 1) s += "from :" + std::to_string(mark_ - 1) + "\n";
    s += "deleteall\n";
    for (const auto& [path, content] : files) {
      const bool link = content.starts_with("->link:");
      const std::string data = link ? content.substr(7) : content;
      s += std::string(link ? "M 120000" : "M 100644") + " inline " + path + "\ndata " + std::to_string(data.size()) +
           "\n" + data + "\n";
    }
    s += "\n";
  }

  // Imports the commits; their ids, oldest first.
  std::vector<std::string> finish() {
    repo_.git({"fast-import", "--quiet"}, stream_);
    std::vector<std::string> ids;
    const std::string out = repo_.git({"rev-list", "--reverse", "main"});
    for (std::size_t pos = 0; pos + 40 <= out.size(); pos += 41) ids.push_back(out.substr(pos, 40));
    return ids;
  }

 private:
  TestRepo& repo_;
  std::string stream_;
  int mark_ = 0;
};

// The generated cases, each a pair of trees.
std::vector<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>> cases() {
  Rng rng{17};
  std::vector<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>> out;
  // Moves to other folders with edits of 0 to 60 %, among unrelated additions and deletions.
  for (int round = 0; round < 3; ++round) {
    std::map<std::string, std::string> a, b;
    for (int f = 0; f < 14; ++f) {
      const std::string name = "m" + std::to_string(round) + "_" + std::to_string(f) + ".txt";
      const std::string text = body(rng, 20 + static_cast<int>(rng.below(30)), name);
      a["src/" + name] = text;
      const int percent = static_cast<int>(rng.below(61));
      // Some keep their basename, some get a new one so that only the matrix can pair them.
      const std::string target = f % 3 == 0 ? "dst/renamed_" + std::to_string(f) + ".txt" : "dst/" + name;
      b[target] = edit(rng, text, percent);
    }
    a["gone.txt"] = body(rng, 30, "gone");
    b["new.txt"] = body(rng, 30, "new");
    a["keep.txt"] = b["keep.txt"] = "same\n";
    out.emplace_back(a, b);
  }
  // Many files with the same content, some with the same basename as the new ones.
  {
    std::map<std::string, std::string> a, b;
    const std::string same = body(rng, 10, "dup");
    for (const char* p : {"x/one.c", "y/one.c", "z/two.c", "w/three.c", "v/four.c"}) a[p] = same;
    for (const char* p : {"q/one.c", "r/five.c", "s/two.c"}) b[p] = same;
    a["empty/a"] = "";
    b["empty/b"] = "";
    a["link/old"] = "->link:target";
    b["link/new"] = "->link:target";
    a["crlf.txt"] = "one\r\ntwo\r\nthree\r\nfour\r\n";
    b["moved/crlf.txt"] = "one\ntwo\nthree\nfour\n";
    out.emplace_back(a, b);
  }
  // The same basename in several folders, and unique basenames whose pair is too different, so
  // that a better match elsewhere wins in the matrix.
  {
    std::map<std::string, std::string> a, b;
    const std::string base1 = body(rng, 40, "base1"), base2 = body(rng, 40, "base2");
    a["p1/util.c"] = base1;
    a["p2/util.c"] = base2;
    b["p3/util.c"] = edit(rng, base2, 20);
    b["p4/util.c"] = edit(rng, base1, 35);
    const std::string lone = body(rng, 40, "lone");
    a["old/lonely.h"] = lone;
    b["new/lonely.h"] = edit(rng, lone, 45);  // unique basename, below 75 %: left to the matrix
    b["new/other.h"] = edit(rng, lone, 10);   // the closer match under another name
    out.emplace_back(a, b);
  }
  // Near the threshold: one line of 2..8 changed, sizes that just pass or fail the size check.
  {
    std::map<std::string, std::string> a, b;
    for (int n = 2; n <= 8; ++n) {
      std::string text;
      for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + " of " + std::to_string(n) + "\n";
      a["t/" + std::to_string(n) + ".txt"] = text;
      b["u/" + std::to_string(n) + "b.txt"] = edit(rng, text, 45);
    }
    a["no-newline"] = "abc\ndef\nghi";
    b["no-newline-moved"] = "abc\ndef\nghX";
    out.emplace_back(a, b);
  }
  return out;
}

// "A path", "D path", "M path" and "R old → new" lines sorted as diff::changes sorts them, plus the
// similarity in percent for every pair ("R old → new 087").
std::vector<std::string> ours(git_repository* repo, const std::string& commit, bool with_score) {
  auto list = diff::changes(repo, *Oid::parse(commit), Paths());
  EXPECT_TRUE(list) << list.error().text();
  std::vector<std::string> out;
  if (!list) return out;
  git_odb* odb = nullptr;
  git_repository_odb(&odb, repo);
  git2::OdbPtr owned(odb);
  auto content = [&](const std::optional<Oid>& id) {
    if (!id) return std::string();
    git_odb_object* o = nullptr;
    const git_oid g = git2::to_git(*id);
    if (git_odb_read(&o, odb, &g) != 0) return std::string();
    std::string s(static_cast<const char*>(git_odb_object_data(o)), git_odb_object_size(o));
    git_odb_object_free(o);
    return s;
  };
  for (const FileChange& fc : *list) {
    const char* k = fc.kind == ChangeKind::Added ? "A" : fc.kind == ChangeKind::Deleted ? "D" : fc.kind == ChangeKind::Modified ? "M" : "R";
    std::string line = std::string(k) + " " + fc.path;
    if (with_score && fc.kind == ChangeKind::Renamed) {
      int percent = 100;
      if (fc.old_id != fc.new_id) percent = tree_changes::similarity(content(fc.old_id), content(fc.new_id)) * 100 / 60000;
      char buf[8];
      std::snprintf(buf, sizeof buf, " %03d", percent);
      line += buf;
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> gits(TestRepo& repo, const std::string& commit, const std::string& mode, bool with_score) {
  const std::string out = repo.git({"diff", mode, "--name-status", "--no-color", commit + "^", commit});
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    const std::size_t t1 = line.find('\t');
    std::string rest = line.substr(t1 + 1);
    if (line[0] == 'R' || line[0] == 'C') {
      const std::size_t t2 = rest.find('\t');
      std::string l = "R " + rest.substr(0, t2) + " \u2192 " + rest.substr(t2 + 1);
      if (with_score) l += " " + line.substr(1, t1 - 1);
      lines.push_back(l);
    } else if (line[0] == 'T') {
      // A change of type is listed as the old entry deleted and the new one added.
      lines.push_back("D " + rest);
      lines.push_back("A " + rest);
    } else {
      lines.push_back(std::string(1, line[0]) + " " + rest);
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    auto key = [](const std::string& s) {
      std::string k = s.substr(2);
      if (s[0] == 'R') k = k.substr(0, k.size() - 4);  // the score is not part of the path
      return k;
    };
    return key(a) < key(b);
  });
  return lines;
}

TEST(RenameOracle, PairsAndScoresEqualGits) {
  struct Mode {
    const char* renames;  // diff.renames
    const char* limit;    // diff.renameLimit, or nullptr
    const char* flag;     // the same for git diff
    bool scores;          // copies report the copy's own score, compared the same way
  };
  const Mode modes[] = {
      {"true", nullptr, "-M", true},
      {"copies", nullptr, "-C", true},
      {"true", "3", "-M", true},  // limit exceeded: exact and basename pairs only
      {"copies", "2", "-C", true},
  };
  TestRepo repo;
  Builder build(repo);
  for (const auto& [before, after] : cases()) {
    build.commit(before);
    build.commit(after);
  }
  std::vector<std::string> commits;
  const auto all = build.finish();
  for (std::size_t i = 1; i < all.size(); i += 2) commits.push_back(all[i]);
  auto opened = git2::discover(repo.dir());
  ASSERT_TRUE(opened);
  std::size_t renamed = 0;
  for (const Mode& m : modes) {
    repo.git({"config", "diff.renames", m.renames});
    repo.try_git({"config", "--unset", "diff.renameLimit"});
    if (m.limit) repo.git({"config", "diff.renameLimit", m.limit});
    for (std::size_t i = 0; i < commits.size(); ++i) {
      SCOPED_TRACE(std::string(m.flag) + " limit " + (m.limit ? m.limit : "default") + " case " + std::to_string(i));
      // A fresh handle each time: the configuration is read from a snapshot.
      auto repo_handle = git2::discover(repo.dir());
      ASSERT_TRUE(repo_handle);
      const auto got = ours(repo_handle->get(), commits[i], m.scores);
      EXPECT_EQ(got, gits(repo, commits[i], m.flag, m.scores));
      for (const auto& l : got) renamed += l[0] == 'R';
    }
  }
  EXPECT_GT(renamed, 60u);  // the cases really exercise the pairing
}

}  // namespace
}  // namespace varnel
