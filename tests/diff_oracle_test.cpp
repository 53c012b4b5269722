// Differential tests against git itself: our line diff must print what
// `git diff --histogram -U3` prints, byte for byte, on a generated corpus built to stress the
// algorithm, and on every file change of a generated history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/diff.h"
#include "core/git2.h"
#include "core/line_diff.h"
#include "core/text.h"
#include "core/worktree.h"
#include "tests/support/git_notation.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::render_git;
using testing::run_command;
using testing::TempDir;
using testing::TestRepo;

// A small deterministic generator (splitmix64) so that the corpus is the same on every machine
// and every standard library; change kSeed to explore, keep it fixed to replay a failure.
constexpr std::uint64_t kSeed = 0x5EED0004;

// Every helper that takes an Rng& draws from this one stream, so the order of draws fixes the
// whole corpus and the generated history; adding or removing a single draw anywhere changes every
// pair that comes after it.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  // The state moves by a fixed increment before mixing, so even the first output differs from the
  // seed; all arithmetic is on unsigned 64-bit values and wraps rather than overflowing.
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Yields a value in [0, n) by plain modulo; n == 0 gives 0 instead of a division by zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // True for `percent` of the 100 possible draws: chance(30) holds when the draw is 0..29,
  // chance(0) never holds and chance(100) always does.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

 private:
  std::uint64_t s_;
};

// The hunk part of one file's section of git's output, with the function-name text that git
// may append to a hunk header removed (or kept, with `functions`).
std::string hunk_text(std::string_view section, bool functions = false) {
  // Each line keeps its own newline; only the last line of the section may lack one.
  std::string out;
  std::size_t pos = 0;
  bool in_hunks = false;
  while (pos < section.size()) {
    std::size_t nl = section.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? section.size() : nl + 1;
    std::string_view line = section.substr(pos, end - pos);
    pos = end;
    if (line.starts_with("@@ -")) {
      in_hunks = true;
      // The search starts at offset 3 so that the opening "@@ " is not matched. For example, "@@
      // -1,3 +1,4 @@ int f(void)\n" is cut to "@@ -1,3 +1,4 @@\n"; with `functions` the line is
      // kept whole, newline included.
      const std::size_t close = line.find(" @@", 3);
      out += functions ? std::string(line) : std::string(line.substr(0, close + 3)) + "\n";
      continue;
    }
    if (in_hunks) out += std::string(line);
  }
  return out;
}

// Splits text into sections, each starting at a line that begins with `marker`.
std::vector<std::string_view> sections(std::string_view text, std::string_view marker) {
  // A marker only counts at the start of a line, because pos only ever moves to just after a
  // newline; any text before the first marker belongs to no section.
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, marker.size(), marker) == 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
      start = pos;
    }
    const std::size_t nl = text.find('\n', pos);
    // A final line with no newline ends the scan, and the last open section then runs to the end
    // of the text.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Newlines become a literal \n followed by a real line break, so failure output still reads line
// by line; CR and tab become \r and \t, and all other bytes pass through unchanged.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The generated corpus.

struct Pair {
  // `a` is the old file's full content and `b` the new one's, written byte for byte.
  std::string a, b;
};

// Line vocabularies that make lines repeat, indent and blank in the ways that move the result.
const std::vector<std::string> kTiny = {"a", "b", "c", "", "x"};
// Tab-indented and space-indented forms sit beside the same braces and blanks that code_file
// emits, so edits insert lines that already occur elsewhere in the file.
const std::vector<std::string> kCode = {
    "int f(void)", "{", "}", "\tc();", "\tif (x) {", "\t\ta();", "\t}", "", "    x", "    y",
    "\treturn 0;", "  // note", "\t\tb();", "#include <x.h>", "static int g;", "        deep();",
};

// Lines are joined with "\n"; with crlf_some, each newline gets a CR before it on 30% of the
// draws, so a single file can mix line endings. An empty list gives an empty string whatever
// final_newline is.
std::string join(const std::vector<std::string>& lines, bool crlf_some, Rng& rng, bool final_newline) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    const bool last = i + 1 == lines.size();
    // The break comes before the CR draw, so a file without a final newline consumes one draw
    // fewer than one with it.
    if (last && !final_newline) break;
    if (crlf_some && rng.chance(30)) out += '\r';
    out += '\n';
  }
  return out;
}

// Each of the n lines is drawn uniformly from vocab, so a small vocabulary gives many repeated
// lines.
std::vector<std::string> random_lines(Rng& rng, const std::vector<std::string>& vocab, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(vocab[rng.below(vocab.size())]);
  return out;
}

// A C-like file: functions with nested blocks and blank lines between them.
std::vector<std::string> code_file(Rng& rng, std::size_t functions) {
  std::vector<std::string> out;
  for (std::size_t f = 0; f < functions; ++f) {
    out.push_back("int f" + std::to_string(rng.below(6)) + "(void)");
    out.push_back("{");
    // Each body holds 1 to 6 statements, and the if-block case adds three lines at once.
    const std::size_t body = 1 + rng.below(6);
    for (std::size_t i = 0; i < body; ++i) {
      switch (rng.below(5)) {
        case 0: out.push_back("\tc();"); break;
        case 1:
          out.push_back("\tif (x) {");
          out.push_back("\t\ta();");
          out.push_back("\t}");
          break;
        case 2: out.push_back(""); break;
        case 3: out.push_back("\treturn " + std::to_string(rng.below(3)) + ";"); break;
        default: out.push_back("\tv" + std::to_string(rng.below(4)) + " = 1;"); break;
      }
    }
    out.push_back("}");
    // The two blank-line draws are independent, so 0, 1 or 2 blank lines follow each function.
    if (rng.chance(70)) out.push_back("");
    if (rng.chance(20)) out.push_back("");
  }
  return out;
}

// Applies a few random edits: insertions, deletions, replacements, moved and duplicated
// blocks, and re-indented lines.
std::vector<std::string> edit(Rng& rng, std::vector<std::string> lines, const std::vector<std::string>& vocab,
                              std::size_t edits) {
  // Each edit reads the current size, so later edits act on the result of earlier ones.
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t n = lines.size();
    // at lies in [0, n], so an insertion can land after the last line; the cases that need an
    // existing line check at < n first.
    const std::size_t at = rng.below(n + 1);
    // The block length is 1..min(6, n+1); an empty file, for example, always gets length 1.
    const std::size_t len = 1 + rng.below(std::min<std::size_t>(6, n + 1));
    switch (rng.below(7)) {
      case 0: {  // insert
        auto ins = random_lines(rng, vocab, len);
        lines.insert(lines.begin() + static_cast<long>(at), ins.begin(), ins.end());
        break;
      }
      case 1:  // delete
        // The end is clamped to n, so a delete near the end removes only the lines that remain.
        if (at < n) lines.erase(lines.begin() + static_cast<long>(at), lines.begin() + static_cast<long>(std::min(n, at + len)));
        break;
      case 2:  // replace
        // When at == n the range is empty and nothing is replaced.
        for (std::size_t i = at; i < std::min(n, at + len); ++i) lines[i] = vocab[rng.below(vocab.size())];
        break;
      case 3: {  // move a block
        // The block is erased before the destination is drawn over the shorter vector, so it can
        // land back where it was.
        if (at >= n) break;
        const std::size_t end = std::min(n, at + len);
        std::vector<std::string> block(lines.begin() + static_cast<long>(at), lines.begin() + static_cast<long>(end));
        lines.erase(lines.begin() + static_cast<long>(at), lines.begin() + static_cast<long>(end));
        const std::size_t to = rng.below(lines.size() + 1);
        lines.insert(lines.begin() + static_cast<long>(to), block.begin(), block.end());
        break;
      }
      // Unlike a move, the original block stays in place, so the copy adds lines that already
      // exist.
      case 4: {  // duplicate a block
        if (at >= n) break;
        const std::size_t end = std::min(n, at + len);
        std::vector<std::string> block(lines.begin() + static_cast<long>(at), lines.begin() + static_cast<long>(end));
        const std::size_t to = rng.below(lines.size() + 1);
        lines.insert(lines.begin() + static_cast<long>(to), block.begin(), block.end());
        break;
      }
      case 5:  // re-indent
        // Each line in the range gets a tab or two spaces in front, decided line by line.
        for (std::size_t i = at; i < std::min(n, at + len); ++i) lines[i] = (rng.chance(50) ? "\t" : "  ") + lines[i];
        break;
      default:  // trailing blanks
        // A single trailing space or tab is appended to one line, a change that only the line's
        // trailing blanks show.
        if (at < n) lines[at] += rng.chance(50) ? " " : "\t";
        break;
    }
  }
  return lines;
}

Pair make_pair(Rng& rng, std::size_t index) {
  const bool crlf = rng.chance(8);
  const bool a_nl = !rng.chance(10);
  const bool b_nl = rng.chance(10) ? !a_nl : a_nl;
  std::vector<std::string> a, b;
  // index % 10 picks the family: three tenths tiny vocabularies, three tenths code, then one tenth
  // each of blank runs, frequent lines, empty or one-line files, and long code.
  switch (index % 10) {
    case 0:
    case 1:
    case 2: {  // small alphabets, many repeats
      a = random_lines(rng, kTiny, rng.below(30));
      // In 15% of these pairs b is drawn afresh rather than edited from a, so the two sides are
      // unrelated.
      b = rng.chance(15) ? random_lines(rng, kTiny, rng.below(30)) : edit(rng, a, kTiny, 1 + rng.below(4));
      break;
    }
    case 3:
    case 4:
    case 5: {  // code with slidable blocks and blank lines
      a = code_file(rng, 1 + rng.below(6));
      b = edit(rng, a, kCode, 1 + rng.below(5));
      break;
    }
    case 6: {  // runs of blank and identical indented lines
      const std::size_t k = rng.below(12);
      a.push_back("a");
      for (std::size_t i = 0; i < k; ++i) a.push_back(rng.chance(50) ? "" : "    x");
      a.push_back("    y");
      if (rng.chance(50)) a.push_back("");
      b = edit(rng, a, {"", "    x", "    y", "a"}, 1 + rng.below(3));
      break;
    }
    case 7: {  // frequent lines: more than 64 copies forces the classic fallback
      // Right around git's chain limit of 64 copies, a few other lines in between.
      const std::size_t copies = 60 + rng.below(10);
      a.assign(copies, "x");
      // Between 0 and 3 other lines are scattered among the copies.
      for (std::size_t i = rng.below(4); i > 0; --i)
        a.insert(a.begin() + static_cast<long>(rng.below(a.size() + 1)), rng.chance(50) ? "y" : "");
      b = edit(rng, a, {"x", "y", "c", "", "z"}, 1 + rng.below(6));
      break;
    }
    case 8: {  // empty and one-line files
      const std::vector<std::string> one = {"only", "other", "", "  only"};
      // Each side gets 0 to 2 lines, so both files can be empty; git then prints no section and
      // ours must print nothing.
      const std::size_t na = rng.below(3), nb = rng.below(3);
      for (std::size_t i = 0; i < na; ++i) a.push_back(one[rng.below(one.size())]);
      for (std::size_t i = 0; i < nb; ++i) b.push_back(one[rng.below(one.size())]);
      break;
    }
    default: {  // longer code with scattered edits
      // Between 20 and 79 functions, with 2 to 16 edits.
      a = code_file(rng, 20 + rng.below(60));
      b = edit(rng, a, kCode, 2 + rng.below(15));
      break;
    }
  }
  // Both sides share the CRLF flag, but each line's CR is a separate draw.
  return Pair{join(a, crlf, rng, a_nl), join(b, crlf, rng, b_nl)};
}

// A few large pairs: long files with scattered edits, and big regions made of a handful of
// distinct lines, where the classic fallback reaches its cost limit.
void add_large_pairs(Rng& rng, std::vector<Pair>& out) {
  // Six code files of 400 to 699 functions each, with 30 to 69 edits.
  for (int i = 0; i < 6; ++i) {
    auto a = code_file(rng, 400 + rng.below(300));
    auto b = edit(rng, a, kCode, 30 + rng.below(40));
    out.push_back(Pair{join(a, false, rng, true), join(b, false, rng, true)});
  }
  // Four pairs of 1500 to 2999 lines over five distinct lines; odd i gives an unrelated b, even i
  // an a with 300 edits.
  for (int i = 0; i < 4; ++i) {
    const std::vector<std::string> few = {"p", "q", "r", "s", ""};
    auto a = random_lines(rng, few, 1500 + rng.below(1500));
    auto b = i % 2 ? random_lines(rng, few, 1500 + rng.below(1500)) : edit(rng, a, few, 300);
    out.push_back(Pair{join(a, false, rng, true), join(b, false, rng, true)});
  }
  // 2,000 identical lines against the same plus one: the fallback must stay linear.
  std::string same;
  for (int i = 0; i < 2000; ++i) same += "same\n";
  out.push_back(Pair{same, same + "same\n"});
  // One line moves from the first position to the last.
  out.push_back(Pair{"x\n" + same, same + "x\n"});
}

TEST(DiffOracle, GeneratedCorpusMatchesGitByteForByte) {
  Rng rng(kSeed);
  std::vector<Pair> pairs;
  // 5200 generated pairs, followed by the 12 large ones.
  for (std::size_t i = 0; i < 5200; ++i) pairs.push_back(make_pair(rng, i));
  add_large_pairs(rng, pairs);

  TempDir tmp;
  const fs::path da = tmp.path() / "a", db = tmp.path() / "b";
  fs::create_directories(da);
  fs::create_directories(db);
  // Zero-pads to six digits, so that the last six characters of git's header line name the pair;
  // for example, 42 becomes "000042". This holds up to 999999 pairs.
  auto name = [](std::size_t i) {
    std::string s = std::to_string(i);
    return std::string(6 - s.size(), '0') + s;
  };
  // Binary mode keeps CRs and missing final newlines exactly as generated.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::ofstream(da / name(i), std::ios::binary) << pairs[i].a;
    std::ofstream(db / name(i), std::ios::binary) << pairs[i].b;
  }
  testing::pin_git_environment();
  // The paths are relative to the temporary directory, so each header ends in "b/b/000042" and its
  // last six characters are the file name.
  const auto r = run_command({"git", "diff", "--no-index", "--no-color", "--no-ext-diff", "--no-renames",
                              "--histogram", "-U3", "a", "b"},
                             tmp.path());
  // With --no-index, exit code 1 means differences were found and 0 means none; any other code is
  // an error.
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;

  std::map<std::string, std::string> git_by_name;
  // Pairs with identical files get no section, so they are missing from this map.
  for (auto sec : sections(r.out, "diff --git ")) {
    const std::size_t nl = sec.find('\n');
    const std::string first(sec.substr(0, nl));
    git_by_name[first.substr(first.size() - 6)] = hunk_text(sec);
  }

  std::size_t compared = 0, differing = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string ours = render_git(line_diff::unified(pairs[i].a, pairs[i].b));
    auto it = git_by_name.find(name(i));
    // A pair git printed nothing for is compared against an empty string, so our output must be
    // empty too.
    const std::string theirs = it == git_by_name.end() ? std::string() : it->second;
    ++compared;
    // Only pairs for which we printed hunks count as differing.
    if (!ours.empty()) ++differing;
    if (ours != theirs) {
      // FAIL stops the test at the first mismatch, printing both inputs, both outputs and the seed
      // needed to replay it.
      FAIL() << "pair " << i << " (seed " << kSeed << ")\n--- old:\n"
             << escaped(pairs[i].a) << "\n--- new:\n"
             << escaped(pairs[i].b) << "\n--- git:\n"
             << escaped(theirs) << "\n--- ours:\n"
             << escaped(ours);
    }
  }
  EXPECT_EQ(compared, pairs.size());
  // More than 80% of the pairs must actually differ, or the comparison proves little.
  EXPECT_GT(differing, pairs.size() * 8 / 10);  // the corpus is made of real differences
}

// ---------------------------------------------------------------------------------------------
// Real history: a repository built from this project's own sources through a few hundred
// commits of edits, renames, additions, deletions, binary files and merges.

std::vector<std::string> source_files() {
  // A folder that cannot be listed sets ec, leaving the iterator empty, and is skipped.
  std::vector<std::string> out;
  const fs::path root = VARNEL_SOURCE_DIR;
  for (const char* dir : {"core", "tests", "gui", "tools", "panel_kit", "launcher"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / dir, ec)) {
      if (!e.is_regular_file()) continue;
      const auto ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.push_back(std::move(s));
    }
  }
  // Sorting by content makes the order independent of the order in which directories are listed.
  std::sort(out.begin(), out.end());
  return out;
}

// Only the "\n" is removed, so a CR before it stays part of the line.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  for (auto l : line_diff::split_lines(s)) {
    std::string t(l);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    out.push_back(std::move(t));
  }
  return out;
}

struct FileState {
  std::string content;
  bool executable = false;
};

// Builds a fast-import stream in memory, one commit at a time; it holds a reference to the test's
// generator, so its draws continue that generator's stream.
class History {
 public:
  explicit History(Rng& rng) : rng_(rng) {}

  // Only the first 40 sources become files, at src/m0.cpp onwards.
  std::string build(const std::vector<std::string>& sources, int commits) {
    std::map<std::string, FileState> files;
    for (std::size_t i = 0; i < std::min<std::size_t>(sources.size(), 40); ++i)
      files["src/m" + std::to_string(i) + ".cpp"] = FileState{sources[i], false};
    std::vector<std::string> pool;
    for (const auto& s : sources)
      for (auto& l : lines_of(s)) pool.push_back(l);
    // If no sources were found, the pool falls back to kCode so that mutate always has lines to
    // draw.
    if (pool.empty()) pool = kCode;

    std::map<std::string, FileState> empty;
    // The root commit is written against an empty tree with parent 0, so it gets no "from" line.
    emit_commit(empty, files, 0);
    int main_mark = mark_;
    for (int c = 1; c < commits; ++c) {
      // Every 40th step writes three commits: a side commit, a main commit from the same parent,
      // and the merge of the two.
      if (c % 40 == 0) {
        // A side branch that edits one file, merged back after main has moved on.
        auto side = files;
        mutate(side, pool, 1);
        // The side branch starts at main's current tip, the same parent the next main commit uses.
        emit_commit(files, side, main_mark, "refs/heads/side");
        const int side_mark = mark_;
        auto next = files;
        mutate(next, pool, 1);
        emit_commit(files, next, main_mark);
        main_mark = mark_;
        // The merge takes every file that the side changed.
        auto merged = next;
        // Files the side added or changed override the main version in the merge.
        for (const auto& [p, st] : side)
          if (!files.count(p) || files[p].content != st.content) merged[p] = st;
        // Files the side deleted are removed from the merge result as well.
        for (const auto& [p, st] : files)
          if (!side.count(p)) merged.erase(p);
        // The merge is written against `next`, main's first parent, with the side commit as its
        // second parent.
        emit_commit(next, merged, main_mark, "refs/heads/main", side_mark);
        main_mark = mark_;
        files = merged;
        continue;
      }
      auto next = files;
      mutate(next, pool, 1 + static_cast<int>(rng_.below(4)));
      emit_commit(files, next, main_mark);
      main_mark = mark_;
      files = std::move(next);
    }
    // No "done" command is appended; the caller runs fast-import without --done.
    return stream_;
  }

 private:
  // Makes `count` changes, each to a file picked from the current names, so a file renamed or
  // added earlier can be picked again.
  void mutate(std::map<std::string, FileState>& files, const std::vector<std::string>& pool, int count) {
    for (int k = 0; k < count; ++k) {
      std::vector<std::string> names;
      for (const auto& [p, st] : files) names.push_back(p);
      const std::string victim = names[rng_.below(names.size())];
      // what in 0..99 picks the change: below 6 a rename, 6 to 8 a deletion (both only while more
      // than five files exist), 9 to 12 a new file, 13 and 14 a binary file, 15 and 16 a mode
      // flip, and otherwise a text edit.
      const std::size_t what = rng_.below(100);
      FileState& f = files[victim];
      if (what < 6 && files.size() > 5) {  // rename, sometimes with a small edit
        FileState moved = f;
        files.erase(victim);
        // The small edit is applied to text only; content containing a NUL moves unchanged.
        if (rng_.chance(50) && moved.content.find('\0') == std::string::npos) {
          auto l = lines_of(moved.content);
          if (!l.empty()) l[rng_.below(l.size())] += " // moved";
          moved.content = join_plain(l, true);
        }
        // counter_ only grows, so a new lib/ or new/ path never overwrites an existing file.
        files["lib/r" + std::to_string(++counter_) + ".cpp"] = moved;
      } else if (what < 9 && files.size() > 5) {
        files.erase(victim);
      } else if (what < 13) {  // a new file made of pooled lines
        std::vector<std::string> l;
        const std::size_t n = 1 + rng_.below(80);
        for (std::size_t i = 0; i < n; ++i) l.push_back(pool[rng_.below(pool.size())]);
        files["new/n" + std::to_string(++counter_) + ".h"] = FileState{join_plain(l, !rng_.chance(10)), false};
      } else if (what < 15) {  // binary content
        // Constructing from the literal stops at its embedded NUL, giving "BIN" followed by
        // digits; the next line then overwrites the first digit with the NUL.
        std::string bin = "BIN\0" + std::to_string(rng_.next());
        bin[3] = '\0';
        // Only three binary paths exist, so later draws often change an existing binary file
        // instead of adding one.
        files["bin/b" + std::to_string(rng_.below(3)) + ".dat"] = FileState{bin, false};
      } else if (what < 17) {
        f.executable = !f.executable;
      } else if (f.content.find('\0') == std::string::npos) {
        auto l = lines_of(f.content);
        // An empty file counts as ending in a newline.
        const bool had_newline = f.content.empty() || f.content.back() == '\n';
        if (what < 19) {  // line ends: drop or restore the final newline, or CRLF a few lines
          // Rejoining with the opposite flag drops or restores the final newline.
          f.content = join_plain(l, !had_newline);
          if (rng_.chance(50)) {
            std::string crlf;
            for (auto line : line_diff::split_lines(f.content)) {
              std::string s(line);
              // A CR goes before the newline on 20% of the lines.
              if (!s.empty() && s.back() == '\n' && rng_.chance(20)) s.insert(s.size() - 1, "\r");
              crlf += s;
            }
            f.content = crlf;
          }
        } else {
          // Twelve pooled lines plus a blank and "}" make a small vocabulary, so edits repeat
          // lines already in the file.
          std::vector<std::string> vocab;
          for (int i = 0; i < 12; ++i) vocab.push_back(pool[rng_.below(pool.size())]);
          vocab.push_back("");
          vocab.push_back("}");
          f.content = join_plain(edit(rng_, l, vocab, 1 + rng_.below(8)), had_newline);
        }
      }
    }
  }

  // Joins without drawing any random value; an empty list gives an empty string even when
  // final_newline is set.
  static std::string join_plain(const std::vector<std::string>& lines, bool final_newline) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      if (i + 1 < lines.size() || final_newline) out += '\n';
    }
    return out;
  }

  // Marks start at 1, so a parent or merge of 0 means there is none.
  void emit_commit(const std::map<std::string, FileState>& before, const std::map<std::string, FileState>& after,
                   int parent, const std::string& ref = "refs/heads/main", int merge = 0) {
    ++mark_;
    ++time_;
    stream_ += "commit " + ref + "\nmark :" + std::to_string(mark_) + "\n";
    // Each commit is one minute after the last, so commit times strictly increase.
    stream_ += "committer Ann Author <ann@example.com> " + std::to_string(1700000000 + time_ * 60) + " +0000\n";
    const std::string msg = "change " + std::to_string(mark_) + "\n";
    stream_ += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (parent) stream_ += "from :" + std::to_string(parent) + "\n";
    if (merge) stream_ += "merge :" + std::to_string(merge) + "\n";
    // Deletions are written first, then an M line for each file that is new or whose content or
    // mode changed; unchanged files are left out.
    for (const auto& [p, st] : before)
      if (!after.count(p)) stream_ += "D " + p + "\n";
    for (const auto& [p, st] : after) {
      auto it = before.find(p);
      if (it != before.end() && it->second.content == st.content && it->second.executable == st.executable) continue;
      stream_ += std::string("M ") + (st.executable ? "100755" : "100644") + " inline " + p + "\n";
      // The data length is the exact byte count, so NULs, CRs and missing final newlines reach git
      // untouched.
      stream_ += "data " + std::to_string(st.content.size()) + "\n" + st.content + "\n";
    }
    // The blank line closes the commit before the next command.
    stream_ += "\n";
  }

  Rng& rng_;
  std::string stream_;
  int mark_ = 0;
  int time_ = 0;
  int counter_ = 0;
};

// One file of git's patch output, reduced to what the comparisons need.
struct GitFile {
  std::string path;  // our notation
  ChangeKind kind = ChangeKind::Modified;
  bool binary = false;
  std::string modes;  // "old mode 100644, new mode 100755" when git printed them
  std::string hunks;  // git's hunk text, function names removed
  std::string full;   // the same with git's function names
};

// Only the header lines before the first hunk are read here; the hunks themselves come from
// hunk_text.
GitFile parse_git_file(std::string_view sec) {
  GitFile f;
  std::string a, b, from, to;
  bool added = false, deleted = false;
  std::size_t pos = 0;
  while (pos < sec.size()) {
    const std::size_t nl = sec.find('\n', pos);
    std::string_view line = sec.substr(pos, (nl == std::string_view::npos ? sec.size() : nl) - pos);
    pos = nl == std::string_view::npos ? sec.size() : nl + 1;
    if (line.starts_with("@@ -")) break;
    if (line.starts_with("diff --git ")) {
      // The path after "diff --git a/" starts at offset 13 and runs to " b/"; the b path is
      // everything after that.
      const std::size_t sp = line.find(" b/");
      a = std::string(line.substr(13, sp - 13));
      b = std::string(line.substr(sp + 3));
    } else if (line.starts_with("new file mode")) {
      added = true;
    } else if (line.starts_with("deleted file mode")) {
      deleted = true;
    } else if (line.starts_with("rename from ")) {
      from = std::string(line.substr(12));
    } else if (line.starts_with("rename to ")) {
      to = std::string(line.substr(10));
    } else if (line.starts_with("Binary files ")) {
      f.binary = true;
    } else if (line.starts_with("old mode ")) {
      f.modes = std::string(line);
    } else if (line.starts_with("new mode ")) {
      f.modes += ", " + std::string(line);
    }
  }
  // A rename wins over an addition, and an addition over a deletion; a file with none of these is
  // Modified at its b path.
  if (!from.empty()) {
    f.kind = ChangeKind::Renamed;
    // Renames use the notation "from → to", joined by U+2192.
    f.path = from + " \u2192 " + to;
  } else if (added) {
    f.kind = ChangeKind::Added;
    f.path = b;
  } else if (deleted) {
    f.kind = ChangeKind::Deleted;
    f.path = a;
  } else {
    f.path = b;
  }
  f.hunks = hunk_text(sec);
  f.full = hunk_text(sec, /*functions=*/true);
  return f;
}

// git's hunks in our notation: both counts written, an empty side starting at 1, git's function
// line after the header, lines decoded with their trailing blanks apart, no "\ No newline" markers.
std::vector<Hunk> as_hunks(const GitFile& f) {
  std::vector<Hunk> out;
  // A mode change becomes its own hunk, with git's mode text as its header and no lines.
  if (!f.modes.empty()) out.push_back(Hunk{f.modes, {}, std::nullopt});
  // A binary file yields a single line-less hunk after any mode hunk, and its text lines are
  // skipped.
  if (f.binary) {
    out.push_back(Hunk{"binary file", {}, std::nullopt});
    return out;
  }
  for (auto raw : line_diff::split_lines(f.full)) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.starts_with("@@ -")) {
      // A count git leaves out defaults to 1, as git omits ",1".
      unsigned long v[4] = {0, 1, 0, 1};
      const std::string s(line);
      const char* p = s.c_str() + 4;
      char* e = nullptr;
      // Parsing "@@ -5 +5,2 @@" gives {5, 1, 5, 2}; e + 2 skips the " +" between the two ranges.
      v[0] = std::strtoul(p, &e, 10);
      if (*e == ',') v[1] = std::strtoul(e + 1, &e, 10);
      v[2] = std::strtoul(e + 2, &e, 10);
      if (*e == ',') v[3] = std::strtoul(e + 1, &e, 10);
      // git writes an empty side as 0,0, while ours starts at 1; "@@ -0,0 +1,3 @@" becomes "@@
      // -1,0 +1,3 @@".
      if (v[1] == 0 && v[0] == 0) v[0] = 1;
      if (v[3] == 0 && v[2] == 0) v[2] = 1;
      const std::size_t close = line.find(" @@", 3);
      // The function text begins four bytes after " @@", past the following space; it is decoded
      // as UTF-8 and its trailing blanks are trimmed.
      std::string function = decode_utf8(line.substr(std::min(line.size(), close + 4)));
      function = std::string(trim_end(function));
      out.push_back(Hunk{"@@ -" + std::to_string(v[0]) + "," + std::to_string(v[1]) + " +" + std::to_string(v[2]) +
                             "," + std::to_string(v[3]) + " @@" + (function.empty() ? "" : " " + function),
                         {},
                         std::nullopt});
      continue;
    }
    if (line.starts_with("\\") || out.empty() || line.empty()) continue;
    const LineKind k = line[0] == '+' ? LineKind::Added : line[0] == '-' ? LineKind::Removed : LineKind::Context;
    // raw still ends in its newline, so line_of receives the text after the prefix with its line
    // end.
    out.back().lines.push_back(line_of(k, raw.substr(1)));  // with its line end, as ours are cut
  }
  return out;
}

// Hunks as text, for a failure to show what differs.
std::string as_text(const std::vector<Hunk>& hunks) {
  std::string out;
  for (const auto& h : hunks) {
    out += h.header + "\n";
    for (const auto& l : h.lines)
      out += std::string(l.kind == LineKind::Added ? "+" : l.kind == LineKind::Removed ? "-" : " ") + l.text + "[" +
             escaped(l.trailing) + "]\n";
  }
  return out;
}

// A side with no id (an added or deleted file) reads as empty, and so does a failed lookup.
std::string blob_bytes(git_repository* repo, const std::optional<Oid>& id) {
  if (!id) return {};
  const git_oid g = git2::to_git(*id);
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repo, &g) != 0) return {};
  git2::BlobPtr blob(raw);
  // The bytes are copied into the returned string while the blob is still held, because the
  // content pointer belongs to the blob.
  return std::string(static_cast<const char*>(git_blob_rawcontent(raw)), git_blob_rawsize(raw));
}

TEST(DiffOracle, GeneratedHistoryMatchesGitLog) {
  // kSeed + 1 keeps this stream apart from the corpus's stream.
  Rng rng(kSeed + 1);
  TestRepo repo;
  History history(rng);
  const std::string stream = history.build(source_files(), 320);
  const auto imported = run_command({"git", "fast-import", "--quiet"}, repo.dir(), stream);
  ASSERT_EQ(imported.exit_code, 0) << imported.err;

  // --first-parent with --diff-merges=first-parent shows each merge against its first parent; the
  // "@@@commit " format line marks where each commit's section starts.
  const std::string log = repo.git({"log", "--first-parent", "--diff-merges=first-parent", "-p", "-M",
                                    "--histogram", "-U3", "--no-color", "--no-ext-diff", "--format=@@@commit %H",
                                    "main"});
  auto opened = git2::discover(repo.dir());
  ASSERT_TRUE(opened) << opened.error().text();
  git_repository* r = opened->get();

  std::set<std::string> merge_ids;
  const std::string merge_list = repo.git({"rev-list", "--merges", "main"});
  for (auto line : line_diff::split_lines(merge_list))
    merge_ids.insert(std::string(line.substr(0, 40)));

  std::size_t commits = 0, files = 0, renames = 0, merges = 0, binaries = 0, modes = 0, functions = 0;
  for (auto csec : sections(log, "@@@commit ")) {
    // The id follows the 10-character "@@@commit " prefix.
    const std::string hex(csec.substr(10, 40));
    const auto id = Oid::parse(hex);
    ASSERT_TRUE(id) << hex;
    ++commits;
    std::vector<GitFile> theirs;
    for (auto fsec : sections(csec, "diff --git ")) theirs.push_back(parse_git_file(fsec));
    // Both lists are compared index by index, so git's files are sorted by path, and ours must
    // come in that same order.
    std::stable_sort(theirs.begin(), theirs.end(), [](const GitFile& x, const GitFile& y) { return x.path < y.path; });

    auto ours = diff::changes(r, *id, Paths());
    ASSERT_TRUE(ours) << ours.error().text();
    ASSERT_EQ(ours->size(), theirs.size()) << "commit " << hex << "\n" << csec;
    if (merge_ids.count(hex)) ++merges;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const FileChange& fc = (*ours)[i];
      ++files;
      ASSERT_EQ(fc.path, theirs[i].path) << "commit " << hex;
      ASSERT_EQ(fc.kind, theirs[i].kind) << "commit " << hex << " " << fc.path;
      if (fc.kind == ChangeKind::Renamed) ++renames;
      if (!theirs[i].modes.empty()) ++modes;
      if (theirs[i].binary) {
        ++binaries;
      } else {
        // The plain line diff is checked against git's hunks with the function names removed.
        const std::string a = blob_bytes(r, fc.old_id), b = blob_bytes(r, fc.new_id);
        const std::string rendered = render_git(line_diff::unified(a, b));
        ASSERT_EQ(rendered, theirs[i].hunks) << "commit " << hex << " " << fc.path << "\n--- old:\n"
                                             << escaped(a) << "\n--- new:\n"
                                             << escaped(b);
      }
      auto hunks = diff::patch(r, fc);
      ASSERT_TRUE(hunks);
      // The text comparison comes first so that a failure prints readable hunks; the structural
      // one then also compares every field.
      ASSERT_EQ(as_text(*hunks), as_text(as_hunks(theirs[i]))) << "commit " << hex << " " << fc.path;
      ASSERT_EQ(*hunks, as_hunks(theirs[i])) << "commit " << hex << " " << fc.path;
      // A header with text after its closing " @@" carries a function line; mode and binary hunks
      // do not start with "@@", so they are not counted.
      for (const auto& h : *hunks)
        if (h.header.starts_with("@@") && !h.header.ends_with(" @@")) ++functions;
    }
  }
  // These minimums show the generator really produced each kind of change being checked.
  EXPECT_GE(commits, 300u);
  EXPECT_GT(files, 500u);
  EXPECT_GT(renames, 5u);
  EXPECT_GT(merges, 3u);
  EXPECT_GT(binaries, 3u);
  EXPECT_GT(modes, 3u);
  EXPECT_GT(functions, 100u);  // hunk headers with git's function line
}

// ---------------------------------------------------------------------------------------------
// Single commits against `git show`: function lines, the binary rule and the diff algorithm.

// Compares every file of `commit` with git show (with `extra` arguments); returns how many.
std::size_t compare_with_git_show(TestRepo& repo, const std::string& commit, const std::vector<std::string>& extra) {
  // An empty --format suppresses the commit header, leaving only the patch.
  std::vector<std::string> args{"show", "--format=", "-p", "-M", "--no-color", "--no-ext-diff"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(commit);
  const std::string shown = repo.git(args);
  std::vector<GitFile> theirs;
  for (auto sec : sections(shown, "diff --git ")) theirs.push_back(parse_git_file(sec));
  std::stable_sort(theirs.begin(), theirs.end(), [](const GitFile& x, const GitFile& y) { return x.path < y.path; });
  auto opened = git2::discover(repo.dir());
  EXPECT_TRUE(opened);
  if (!opened) return 0;
  auto ours = diff::changes(opened->get(), *Oid::parse(commit), Paths());
  EXPECT_TRUE(ours);
  if (!ours) return 0;
  EXPECT_EQ(ours->size(), theirs.size());
  std::size_t compared = 0;
  // Going only up to the shorter list lets a size mismatch still report the files that do line up.
  for (std::size_t i = 0; i < std::min(ours->size(), theirs.size()); ++i) {
    const FileChange& fc = (*ours)[i];
    EXPECT_EQ(fc.path, theirs[i].path);
    auto hunks = diff::patch(opened->get(), fc);
    EXPECT_TRUE(hunks);
    if (!hunks) continue;
    EXPECT_EQ(as_text(*hunks), as_text(as_hunks(theirs[i]))) << fc.path;
    EXPECT_EQ(*hunks, as_hunks(theirs[i])) << fc.path;
    ++compared;
  }
  return compared;
}

// Each function is its header, an opening brace, body_lines calls numbered from 0 with the tag, a
// closing brace and a blank line.
std::string c_file(const std::vector<std::string>& functions, int body_lines, const std::string& tag) {
  std::string out;
  for (const auto& f : functions) {
    out += f + "\n{\n";
    for (int i = 0; i < body_lines; ++i) out += "\tstep_" + tag + "(" + std::to_string(i) + ");\n";
    out += "}\n\n";
  }
  return out;
}

TEST(GitShowOracle, FunctionLinesFollowGitsDefaultRuleAndTheDriversPatterns) {
  TestRepo repo;
  repo.write(".gitattributes", "*.mine diff=mine\n*.basic diff=basic\n");
  // The newline-separated patterns are tried in order; a line matching the "!" pattern is rejected
  // as a function line, and a capture group becomes the text git shows.
  repo.git({"config", "diff.mine.xfuncname", "!^fn skip\n^fn ([a-z_]+)\n^(section .*)$"});
  repo.git({"config", "diff.basic.funcname", "^def \\([a-z]*\\)"});
  // Headers that test the edges of git's default rule: a leading underscore or $, trailing blanks,
  // a line past 80 bytes, non-ASCII bytes, indentation and a # line.
  const std::vector<std::string> fns = {
      "static int handle_ansi_sequence(struct state *s, const char *seq, size_t len)",
      "_private(void)",
      "$vms(void)",
      "int f_with_trailing_blanks(void)   \t",
      "int a_very_long_function_name_that_goes_past_eighty_bytes_of_header_text_and_on(int x, int y, int z)",
      "caf\xC3\xA9_(void)",
      "  indented(void)",
      "#define MACRO(x)",
  };
  std::string mine, basic;
  // Six sections per file; in x.mine the fourth is "fn skip_me", which the "!" pattern rejects,
  // and the fifth is "section four".
  for (int i = 0; i < 6; ++i) {
    mine += (i == 3 ? "fn skip_me\n" : i == 4 ? "section four\n" : "fn f" + std::string(1, char('a' + i)) + "\n");
    basic += "def name" + std::string(1, char('a' + i)) + "\n";
    for (int j = 0; j < 8; ++j) {
      mine += "  body " + std::to_string(j) + "\n";
      basic += "  body " + std::to_string(j) + "\n";
    }
  }
  // The header line has trailing blanks before its CRLF, and a 20-byte line sits between the
  // header and the edited line.
  const std::string crlf = "int crlf(void)  \r\n{\r\n" + std::string(20, 'x') + "\r\n\tone();\r\n\ttwo();\r\n\tthree();\r\n\tfour();\r\n}\r\n";
  std::string plain;
  // Only the first line starts at column 0; the rest are indented.
  for (int i = 0; i < 40; ++i) plain += (i == 0 ? "top_line\n" : "  " + std::to_string(i) + "\n");
  repo.write("code.c", c_file(fns, 9, "a"));
  repo.write("crlf.c", crlf);
  repo.write("x.mine", mine);
  repo.write("x.basic", basic);
  repo.write("plain.txt", plain);
  repo.commit("base");
  // Each search resumes after the inserted text, so a replacement is never matched again.
  auto edit_every = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  repo.write("code.c", edit_every(c_file(fns, 9, "a"), "(6);", "(six);"));
  repo.write("crlf.c", edit_every(crlf, "four", "FOUR"));
  repo.write("x.mine", edit_every(mine, "body 6", "body six"));
  repo.write("x.basic", edit_every(basic, "body 6", "body six"));
  // Two hunks with no function line between them: the second keeps the first one's.
  repo.write("plain.txt", edit_every(edit_every(plain, "  12\n", "  twelve\n"), "  30\n", "  thirty\n"));
  const std::string edited = repo.commit("edit");
  // One comparison per file, five in all.
  EXPECT_EQ(compare_with_git_show(repo, edited, {"--histogram"}), 5u);
  // The rule made a difference on each: a header with a function line in every file.
  const std::string shown = repo.git({"show", "--format=", "--histogram", edited});
  EXPECT_NE(shown.find(" @@ static int handle_ansi_sequence("), std::string::npos);
  EXPECT_NE(shown.find(" @@ fa\n"), std::string::npos);
  EXPECT_NE(shown.find(" @@ section four\n"), std::string::npos);
  EXPECT_NE(shown.find(" @@ namea\n"), std::string::npos);
}



TEST(GitShowOracle, BinaryIsGitsRuleWithItsAttributes) {
  struct Case {
    const char* path;
    std::string before, after;
  };
  // `at` bytes of 'a', then a NUL, then the tail.
  auto nul_at = [](std::size_t at, const std::string& tail) {
    std::string t(at, 'a');
    t += '\0';
    return t + tail;
  };
  std::string text_lines;
  for (int i = 0; i < 30; ++i) text_lines += "line " + std::to_string(i) + "\n";
  // The NUL positions bracket git's check of a file's first bytes; the assertions below show that
  // a NUL at 7999 makes the file binary and one at 10004 does not.
  const std::vector<Case> cases = {
      {"nul_first_byte", nul_at(0, "x\n"), nul_at(0, "y\n")},
      {"nul_at_7999", nul_at(7999, "x\n"), nul_at(7999, "y\n")},
      {"nul_at_8000", nul_at(8000, "x\n"), nul_at(8000, "y\n")},
      {"nul_at_10004", nul_at(10004, "x\n"), nul_at(10004, "y\n")},
      {"new_side_only", "plain\n", nul_at(20, "z\n")},
      {"attr_binary", text_lines, text_lines + "more\n"},
      {"attr_minus_diff", text_lines, text_lines + "more\n"},
      {"attr_diff_forces_text", nul_at(3, "x\n"), nul_at(3, "y\n")},
      {"attr_text", nul_at(3, "x\n"), nul_at(3, "y\n")},
      {"attr_minus_text", text_lines, text_lines + "more\n"},
      {"driver_binary", text_lines, text_lines + "more\n"},
      {"driver_text", nul_at(3, "x\n"), nul_at(3, "y\n")},
      {"driver_unset_binary", nul_at(3, "x\n"), nul_at(3, "y\n")},
  };
  TestRepo repo;
  repo.write(".gitattributes",
             "attr_binary binary\nattr_minus_diff -diff\nattr_diff_forces_text diff\nattr_text text\n"
             "attr_minus_text -text\ndriver_binary diff=bin\ndriver_text diff=txt\ndriver_unset_binary diff=plain\n");
  // The bin driver forces binary and the txt driver forces text; the plain driver sets neither.
  repo.git({"config", "diff.bin.binary", "true"});
  repo.git({"config", "diff.txt.binary", "false"});
  for (const auto& c : cases) repo.write(c.path, c.before);
  repo.commit("before");
  for (const auto& c : cases) repo.write(c.path, c.after);
  const std::string id = repo.commit("after");
  // Every one of the cases must be compared.
  EXPECT_EQ(compare_with_git_show(repo, id, {"--histogram"}), cases.size());
  // Both ways occur: git calls some of them binary and shows text for the others.
  const std::string shown = repo.git({"show", "--format=", "--histogram", id});
  EXPECT_NE(shown.find("Binary files a/nul_at_7999"), std::string::npos);
  EXPECT_EQ(shown.find("Binary files a/nul_at_10004"), std::string::npos);
  EXPECT_NE(shown.find("Binary files a/attr_minus_diff"), std::string::npos);
  EXPECT_EQ(shown.find("Binary files a/attr_diff_forces_text"), std::string::npos);
}

TEST(GitShowOracle, OneDiffAlgorithmOnBothSides) {
  // Contents on which git's myers and histogram diffs differ.
  const std::string before = "b\ny\ny\nb\nc\ny\nx\ny\n", after = "a\ny\na\nx\nc\ny\nb\nb\n";
  // The empty string leaves diff.algorithm unset.
  for (const char* configured : {"", "myers", "patience", "histogram"}) {
    SCOPED_TRACE(*configured ? configured : "not configured");
    TestRepo repo;
    if (*configured) repo.git({"config", "diff.algorithm", configured});
    repo.write("f.txt", before);
    repo.commit("before");
    repo.write("f.txt", after);
    // The working-tree diff, before the commit: git's own, with the algorithm the user chose or
    // histogram.
    Entry entry{"f.txt", "f.txt", ChangeKind::Modified, {}, {}};
    auto work = worktree::patch(repo.dir(), entry, Side::Unstaged);
    ASSERT_TRUE(work) << work.error().text();
    const std::string id = repo.commit("after");
    // The same change committed reads the same, and as git show with that algorithm prints it.
    const std::string algorithm = *configured ? configured : "histogram";
    EXPECT_EQ(compare_with_git_show(repo, id, {"--diff-algorithm=" + algorithm}), 1u);
    auto opened = git2::discover(repo.dir());
    ASSERT_TRUE(opened);
    auto files = diff::changes(opened->get(), *Oid::parse(id), Paths());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    auto committed = diff::patch(opened->get(), (*files)[0]);
    ASSERT_TRUE(committed);
    ASSERT_EQ(work->size(), committed->size());
    // Only the lines of each hunk are compared between the working-tree and the committed patch,
    // not their headers.
    for (std::size_t i = 0; i < work->size(); ++i) EXPECT_EQ((*work)[i].lines, (*committed)[i].lines);
  }
}

}  // namespace
}  // namespace varnel
