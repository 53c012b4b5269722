/*
 * Builds the repositories and oracles for tests that stage, unstage or discard single hunks and
 * lines. Each scenario's setup commits a base file and then changes the work tree, and sometimes
 * the index. hunks_of then takes a fresh status through worktree::raw_status and parse, and loads
 * the path's hunks with worktree::patch. The git-backed helpers read the index and HEAD through
 * git itself, so a test can set them beside what git add would produce, and snapshot captures the
 * work tree before and after. expected_text derives the text a partial stage or discard should
 * give from the two sides' texts alone, with random_choice picking the lines.
 */
#include "tests/support/hunk_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/worktree.h"

namespace varnel::testing::hunks {

namespace fs = std::filesystem;

// Reads raw bytes with no line-end translation, so CRLF and non-UTF-8 content survive; a file that
// cannot be opened gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the work tree outside .git, with its bytes: the "checksum" compared before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // The iterator is driven by hand because disable_recursion_pending, which skips the contents of
  // any directory named .git at any depth, needs the iterator itself.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Keys are paths relative to dir, so snapshots of the same tree taken at two times line up key
    // by key.
    if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = file_bytes(it->path());
  }
  return files;
}

// "mode id" of the path in the index (stage 0), or "" when it is not there.
std::string index_entry(TestRepo& repo, const std::string& path) {
  // --literal-pathspecs and "--" keep names such as the leading-dash scenario's from being read as
  // an option or a pattern. Records look like "mode id stage\tpath"; the mode has six digits, so
  // the space found from offset 7 is the one after the id.
  const std::string out = repo.git({"--literal-pathspecs", "ls-files", "--stage", "-z", "--", path});
  if (out.empty()) return "";
  return out.substr(0, out.find(' ', 7));  // "100644 <40 hex>"
}

// The same for HEAD.
std::string head_entry(TestRepo& repo, const std::string& path) {
  // ls-tree prints "mode type id\tpath"; the space found from offset 7 follows the type, and the
  // forty characters after it are the id, giving the same "mode id" form as index_entry.
  const std::string out = repo.git({"--literal-pathspecs", "ls-tree", "-z", "HEAD", "--", path});
  if (out.empty()) return "";
  return out.substr(0, 6) + " " + out.substr(out.find(' ', 7) + 1, 40);  // drop " blob"
}

// The whole index listing except `path`.
std::string other_entries(TestRepo& repo, const std::string& path) {
  // With -z each record ends in NUL and the name is whatever follows the tab, so a record is
  // dropped only when its name equals path exactly; each kept record gets a newline.
  const std::string out = repo.git({"ls-files", "--stage", "-z"});
  std::string others;
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t end = out.find('\0', pos);
    const std::string record = out.substr(pos, end - pos);
    if (record.substr(record.find('\t') + 1) != path) others += record + '\n';
    pos = end + 1;
  }
  return others;
}

// What `git add` of the file makes of the index entry; the index itself is put back afterwards.
std::string entry_after_git_add(TestRepo& repo, const std::string& path) {
  // The index bytes are saved before git add and written back after it, so the caller's index is
  // left as it was and only the would-be entry comes back.
  const fs::path index = repo.dir() / ".git" / "index";
  const std::string saved = file_bytes(index);
  repo.git({"--literal-pathspecs", "add", "--", path});
  const std::string entry = index_entry(repo, path);
  std::ofstream(index, std::ios::binary | std::ios::trunc) << saved;
  return entry;
}

// Untracked entries are skipped, so an untracked file of the same path never stands in for a
// tracked change; the first match on side wins.
const Entry* find_entry(const Changes& changes, Side side, const std::string& path) {
  for (const auto& e : changes.of(side)) {
    if (e.path == path && e.kind != ChangeKind::Untracked) return &e;
  }
  return nullptr;
}

// The hunks of `path` on `side`, from a fresh status, as the session loads them.
std::vector<Hunk> hunks_of(TestRepo& repo, Side side, const std::string& path) {
  // A failed status or patch is recorded as a non-fatal test failure and gives an empty vector, as
  // does a path with no tracked entry on side, so callers see both as a file without hunks.
  auto status = worktree::raw_status(repo.dir(), {});
  EXPECT_TRUE(status);
  if (!status) return {};
  const Changes changes = worktree::parse(*status);
  const Entry* entry = find_entry(changes, side, path);
  if (!entry) return {};
  auto hunks = worktree::patch(repo.dir(), *entry, side);
  EXPECT_TRUE(hunks) << hunks.error().text();
  return hunks ? *hunks : std::vector<Hunk>{};
}

std::string numbered(int from, int to, const std::string& eol) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + eol;
  return text;
}

std::string replace_line(std::string text, const std::string& old_line, const std::string& new_line) {
  const auto at = text.find(old_line);
  EXPECT_NE(at, std::string::npos) << old_line;
  return text.replace(at, old_line.size(), new_line);
}


std::vector<Scenario> scenarios() {
  // Forty numbered lines; each setup captures its own copy.
  const std::string base = numbered(1, 40);
  return {
      {"several hunks", "f.txt", 4,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base}, {"other.txt", "other\n"}});
         std::string t = replace_line(base, "line 2\n", "line two\n");
         t = replace_line(t, "line 12\n", "");
         t = replace_line(t, "line 22\n", "line 22\nextra a\nextra b\n");
         t = replace_line(t, "line 40\n", "line forty\n");
         r.write("f.txt", t);
         r.write("other.txt", "other changed\n");
       }},
      {"changed last line without final newline", "f.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base + "last"}});
         r.write("f.txt", replace_line(base, "line 3\n", "line three\n") + "LAST");
       }},
      {"final newline added and far change", "f.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base + "last"}});
         r.write("f.txt", replace_line(base, "line 3\n", "") + "last\n");
       }},
      {"final newline removed", "f.txt", 1,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base}});
         r.write("f.txt", base.substr(0, base.size() - 1));
       }},
      {"CRLF lines", "crlf.txt", 3,
       [](TestRepo& r) {
         const std::string crlf = numbered(1, 30, "\r\n");
         r.commit_files("base", {{"crlf.txt", crlf}});
         std::string t = replace_line(crlf, "line 2\r\n", "line two\r\n");
         // Only the CR goes, so this line differs by its line end alone; core.autocrlf=false in
         // the pinned configuration keeps the bytes as written.
         t = replace_line(t, "line 15\r\n", "line 15\n");  // CRLF to LF only
         t = replace_line(t, "line 29\r\n", "line 29\r\nnew\r\n");
         r.write("crlf.txt", t);
       }},
      {"trailing white space", "ws.txt", 3,
       [base](TestRepo& r) {
         r.commit_files("base", {{"ws.txt", replace_line(base, "line 20\n", "line 20  \n")}});
         std::string t = replace_line(base, "line 2\n", "line 2 \t\n");
         t = replace_line(t, "line 30\n", "line 30   \nline 30b \n");
         r.write("ws.txt", t);  // line 20 loses its trailing spaces
       }},
      {"staged rename then modified", "new.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"old.txt", base}});
         r.git({"mv", "old.txt", "new.txt"});
         std::string t = replace_line(base, "line 5\n", "line five\n");
         t = replace_line(t, "line 35\n", "line thirty-five\n");
         r.write("new.txt", t);
       }},
      {"content that is not UTF-8", "latin1.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"latin1.txt", replace_line(base, "line 1\n", "caf\xE9\n")}});
         std::string t = replace_line(base, "line 1\n", "caf\xE9 cr\xE8me\n");
         t = replace_line(t, "line 30\n", "na\xEFve\n");
         r.write("latin1.txt", t);
       }},
      {"already partly staged", "f.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base}});
         r.write("f.txt", replace_line(base, "line 2\n", "line two\n"));
         r.git({"add", "f.txt"});
         std::string t = replace_line(base, "line 2\n", "line TWO\n");
         t = replace_line(t, "line 20\n", "line twenty\n");
         t = replace_line(t, "line 38\n", "");
         r.write("f.txt", t);
       }},
      {"emptied file", "f.txt", 1,
       [base](TestRepo& r) {
         r.commit_files("base", {{"f.txt", base}});
         r.write("f.txt", "");
       }},
      {"deleted on disk", "gone.txt", 1,
       [](TestRepo& r) {
         r.commit_files("base", {{"gone.txt", numbered(1, 12)}, {"keep.txt", "k\n"}});
         // Only the file on disk goes; the index and HEAD still have it.
         r.remove("gone.txt");
       }},
      {"intent to add", "ita.txt", 1,
       [](TestRepo& r) {
         r.commit_files("base", {{"keep.txt", "k\n"}});
         r.write("ita.txt", "one\ntwo\n");
         // The intent-to-add entry puts the path in the index with no content, so it is not an
         // untracked entry, which find_entry skips.
         r.git({"add", "--intent-to-add", "ita.txt"});
       }},
      {"name with spaces, quotes and a leading dash", "-a \"b\" 'c'.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"-a \"b\" 'c'.txt", base}});
         r.write("-a \"b\" 'c'.txt", replace_line(replace_line(base, "line 1\n", "one\n"), "line 39\n", "x\n"));
       }},
  };
}

// Lines with their line ends; a last line without one is a line too.
std::vector<std::string> split_lines(const std::string& text) {
  // Example: "a\nb" gives {"a\n", "b"}, "a\n" gives {"a\n"}, and empty text gives no lines.
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

namespace {

struct Starts {
  long old_start, old_count, new_start, new_count;
};

Starts starts_of(const std::string& header) {
  // Counts default to 1 because git leaves out a count of 1. After the old range, end points at "
  // +", which end + 2 skips. Example: "@@ -5 +5,2 @@" gives old 5,1 and new 5,2.
  Starts s{0, 1, 0, 1};
  const char* p = header.c_str() + 4;  // "@@ -"
  char* end = nullptr;
  s.old_start = std::strtol(p, &end, 10);
  if (*end == ',') s.old_count = std::strtol(end + 1, &end, 10);
  s.new_start = std::strtol(end + 2, &end, 10);  // " +"
  if (*end == ',') s.new_count = std::strtol(end + 1, &end, 10);
  return s;
}

bool has(const std::vector<std::size_t>& v, std::size_t i) { return std::find(v.begin(), v.end(), i) != v.end(); }

}  // namespace

// `old_text` and `new_text` are the two sides of the diff the hunk came from. Forward: the old
// side with the chosen changes made; Reverse: the new side with the chosen changes taken back.
// A line that ended the file without a line end and now has a line after it gets "\n".
std::string expected_text(const std::string& old_text, const std::string& new_text, const Hunk& hunk,
                          const std::vector<std::size_t>& chosen, worktree::Toward toward) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  const Starts s = starts_of(hunk.header);
  // Zero-based index of the hunk's first line on each side: a side with count 0 names the line
  // before the hunk, so its start already is that index. Example: "@@ -3,2 +3,1 @@" gives o = n =
  // 2; "@@ -0,0 +1,2 @@" gives o = n = 0.
  std::size_t o = static_cast<std::size_t>(s.old_count == 0 ? s.old_start : s.old_start - 1);
  std::size_t n = static_cast<std::size_t>(s.new_count == 0 ? s.new_start : s.new_start - 1);
  const bool forward = toward == worktree::Toward::Forward;
  // The lines before the hunk come from the side being rebuilt: the old side forward, the new side
  // in reverse.
  std::vector<std::string> out(forward ? old_lines.begin() : new_lines.begin(),
                               forward ? old_lines.begin() + static_cast<long>(o) : new_lines.begin() + static_cast<long>(n));
  for (std::size_t i = 0; i < hunk.lines.size(); ++i) {
    switch (hunk.lines[i].kind) {
      // The marker holds no content: the line before it already lacks "\n" in split_lines, and the
      // join below adds one if a line follows.
      case LineKind::NoNewline:
        break;
      case LineKind::Context:
        out.push_back(forward ? old_lines.at(o) : new_lines.at(n));
        // Both indexes advance so that later lines of either side stay aligned.
        ++o, ++n;
        break;
      case LineKind::Removed:
        // A removal survives when it is not applied: forward keeps unchosen ones, reverse restores
        // chosen ones. o advances either way, the line being on the old side.
        if (forward != has(chosen, i)) out.push_back(old_lines.at(o));
        ++o;
        break;
      case LineKind::Added:
        // An addition appears when applied: forward adds chosen ones, reverse keeps unchosen ones
        // that are already on the new side.
        if (forward == has(chosen, i)) out.push_back(new_lines.at(n));
        ++n;
        break;
    }
  }
  if (forward)
    out.insert(out.end(), old_lines.begin() + static_cast<long>(o), old_lines.end());
  else
    out.insert(out.end(), new_lines.begin() + static_cast<long>(n), new_lines.end());
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    text += out[i];
    // Example: forward, with old text "a" and a chosen addition "b\n" after it, out is {"a",
    // "b\n"} and joins to "a\nb\n"; the last line keeps whatever end it has.
    if (i + 1 < out.size() && !out[i].ends_with('\n')) text += '\n';
  }
  return text;
}

std::vector<std::size_t> change_lines(const Hunk& h) {
  std::vector<std::size_t> v;
  for (std::size_t i = 0; i < h.lines.size(); ++i)
    if (h.lines[i].kind == LineKind::Added || h.lines[i].kind == LineKind::Removed) v.push_back(i);
  return v;
}

// A random non-empty subset of the hunk's changed lines.
std::vector<Hunk> line_hunks(std::vector<Hunk> hunks) {
  // A hunk stays only if change_lines finds a line in it, so random_choice is never handed a hunk
  // with nothing to pick.
  std::erase_if(hunks, [](const Hunk& h) { return change_lines(h).empty(); });
  return hunks;
}

std::vector<std::size_t> random_choice(const Hunk& h, std::mt19937& rng) {
  const auto changes = change_lines(h);
  std::vector<std::size_t> chosen;
  // Each pass keeps each changed line on one random bit and repeats until something is kept; a
  // hunk with no changed lines returns empty at once instead of looping.
  while (chosen.empty() && !changes.empty()) {
    for (std::size_t i : changes)
      if (rng() % 2) chosen.push_back(i);
  }
  return chosen;
}

}  // namespace varnel::testing::hunks
