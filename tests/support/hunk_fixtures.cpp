#include "tests/support/hunk_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/worktree.h"

namespace varnel::testing::hunks {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the work tree outside .git, with its bytes: the "checksum" compared before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = file_bytes(it->path());
  }
  return files;
}

// "mode id" of the path in the index (stage 0), or "" when it is not there.
std::string index_entry(TestRepo& repo, const std::string& path) {
  const std::string out = repo.git({"--literal-pathspecs", "ls-files", "--stage", "-z", "--", path});
  if (out.empty()) return "";
  return out.substr(0, out.find(' ', 7));  // "100644 <40 hex>"
}

// The same for HEAD.
std::string head_entry(TestRepo& repo, const std::string& path) {
  const std::string out = repo.git({"--literal-pathspecs", "ls-tree", "-z", "HEAD", "--", path});
  if (out.empty()) return "";
  return out.substr(0, 6) + " " + out.substr(out.find(' ', 7) + 1, 40);  // drop " blob"
}

// The whole index listing except `path`.
std::string other_entries(TestRepo& repo, const std::string& path) {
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
  const fs::path index = repo.dir() / ".git" / "index";
  const std::string saved = file_bytes(index);
  repo.git({"--literal-pathspecs", "add", "--", path});
  const std::string entry = index_entry(repo, path);
  std::ofstream(index, std::ios::binary | std::ios::trunc) << saved;
  return entry;
}

const Entry* find_entry(const Changes& changes, Side side, const std::string& path) {
  for (const auto& e : changes.of(side)) {
    if (e.path == path && e.kind != ChangeKind::Untracked) return &e;
  }
  return nullptr;
}

// The hunks of `path` on `side`, from a fresh status, as the session loads them.
std::vector<Hunk> hunks_of(TestRepo& repo, Side side, const std::string& path) {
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
      {"intent to add", "ita.txt", 1,
       [](TestRepo& r) {
         r.commit_files("base", {{"keep.txt", "k\n"}});
         r.write("ita.txt", "one\ntwo\n");
         r.git({"add", "--intent-to-add", "ita.txt"});
       }},
      {"name with spaces, quotes and a leading dash", "-a \"b\" 'c'.txt", 2,
       [base](TestRepo& r) {
         r.commit_files("base", {{"-a \"b\" 'c'.txt", base}});
         r.write("-a \"b\" 'c'.txt", replace_line(replace_line(base, "line 1\n", "one\n"), "line 39\n", "x\n"));
       }},
  };
}

}  // namespace varnel::testing::hunks
