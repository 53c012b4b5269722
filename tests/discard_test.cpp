// Discarding a file, a hunk or some lines: the work tree ends as expected, the index is
// byte-identical, what was thrown away is found by plain git, and undo brings back the exact
// bytes and modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <optional>
#include <map>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "core/discard.h"
#include "core/line_patch.h"
#include "core/session.h"
#include "core/worktree.h"
#include "tests/support/hunk_fixtures.h"
#include "tests/support/repo.h"
#include "tests/support/session.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TestRepo;
using testing::must_open;
using testing::blob;
using namespace testing::hunks;
using worktree::Toward;

// Every entry of the work tree outside .git: "l target" for a link, "x bytes" for an executable
// file, "f bytes" for another file, "d" for a folder.
std::map<std::string, std::string> disk(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), dir).string();
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) {
      ADD_FAILURE() << rel;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "d";
    } else {
      out[rel] = std::string((st.st_mode & S_IXUSR) ? "x " : "f ") + file_bytes(it->path());
    }
  }
  return out;
}

std::string index_bytes(TestRepo& repo) { return file_bytes(repo.dir() / ".git" / "index"); }

ChangeKind unstaged_kind(TestRepo& repo, const std::string& path) {
  const Changes c = worktree::parse(*worktree::raw_status(repo.dir(), {}));
  for (const auto& e : c.unstaged)
    if (e.path == path) return e.kind;
  ADD_FAILURE() << path << " is not listed as unstaged";
  return ChangeKind::Modified;
}

enum class What { File, EveryHunk, RandomLines };

TEST(Discard, FixturesFileHunksAndLines) {
  std::mt19937 rng(7);
  for (const auto& s : scenarios()) {
    for (What what : {What::File, What::EveryHunk, What::RandomLines}) {
      SCOPED_TRACE(std::string(s.name) + (what == What::File ? " (file)" : what == What::EveryHunk ? " (hunks)" : " (lines)"));
      TestRepo repo;
      s.setup(repo);
      const auto before = disk(repo.dir());
      const ChangeKind kind = unstaged_kind(repo, s.path);
      const std::string index = index_bytes(repo);
      const std::string work = file_bytes(repo.dir() / s.path);
      std::vector<discard::Saved> saved;

      if (what == What::File) {
        auto d = discard::discard_file(repo.dir(), s.path, kind, s.path);
        ASSERT_TRUE(d) << d.error().text();
        saved.push_back(*d);
        EXPECT_EQ(file_bytes(repo.dir() / s.path), blob(repo, ":" + s.path));
      } else if (what == What::EveryHunk) {
        for (auto hunks = hunks_of(repo, Side::Unstaged, s.path); !hunks.empty() && saved.size() < 20;
             hunks = hunks_of(repo, Side::Unstaged, s.path)) {
          const Hunk& h = hunks[rng() % hunks.size()];
          const std::string expected = expected_text(blob(repo, ":" + s.path), file_bytes(repo.dir() / s.path), h,
                                                     change_lines(h), Toward::Reverse);
          // The status and diff runs of hunks_of may refresh the index's stat data; the discard
          // itself must not write the index at all.
          const std::string just_before = index_bytes(repo);
          auto d = discard::discard_patch(repo.dir(), s.path, *h.patch_text, s.path);
          ASSERT_TRUE(d) << d.error().text();
          EXPECT_EQ(index_bytes(repo), just_before);
          saved.push_back(*d);
          EXPECT_EQ(file_bytes(repo.dir() / s.path), expected) << h.header;
        }
        EXPECT_GE(static_cast<int>(saved.size()), s.min_hunks);
        EXPECT_EQ(file_bytes(repo.dir() / s.path), blob(repo, ":" + s.path));
      } else {
        const auto hunks = line_hunks(hunks_of(repo, Side::Unstaged, s.path));
        ASSERT_FALSE(hunks.empty());
        const Hunk& h = hunks[rng() % hunks.size()];
        const auto chosen = random_choice(h, rng);
        const std::string expected = expected_text(blob(repo, ":" + s.path), work, h, chosen, Toward::Reverse);
        auto patch = worktree::line_patch(h, chosen, Toward::Reverse);
        ASSERT_TRUE(patch) << patch.error().text();
        auto d = discard::discard_patch(repo.dir(), s.path, *patch, s.path);
        ASSERT_TRUE(d) << d.error().text() << "\n" << *patch;
        saved.push_back(*d);
        EXPECT_EQ(file_bytes(repo.dir() / s.path), expected) << *patch;
      }
      if (what != What::EveryHunk) {
        EXPECT_EQ(index_bytes(repo), index) << "the index is never written";
      }
      const std::string staged = repo.git({"ls-files", "--stage"});
      // Plain git finds the first discard's bytes: the oldest commit of the chain.
      EXPECT_EQ(blob(repo, saved.front().commit + ":" + s.path), work);
      EXPECT_EQ(repo.git({"rev-parse", "refs/varnel/discarded"}), saved.back().commit + "\n");

      const std::string before_undo = index_bytes(repo);
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        auto undone = discard::restore(repo.dir(), *it);
        ASSERT_TRUE(undone) << undone.error().text();
      }
      EXPECT_EQ(disk(repo.dir()), before);
      EXPECT_EQ(index_bytes(repo), before_undo);
      EXPECT_EQ(repo.git({"ls-files", "--stage"}), staged);
    }
  }
}

// Whole files of every kind git lists: the work tree after the discard is the index's (or has no
// untracked file left), and undo puts back bytes, modes and links.
TEST(Discard, FilesOfEveryKind) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(TestRepo&)> setup;
  };
  const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const Case cases[] = {
      {"untracked file", "new.txt", [](TestRepo& r) { r.write("new.txt", "fresh\r\nno end"); }},
      // The status lists each file of a new folder by itself (-uall), never the folder.
      {"untracked file of a new folder", "dir/sub/b.bin",
       [](TestRepo& r) {
         r.write("dir/sub/b.bin", std::string("\0b", 2));
         r.write(".gitignore", "*.log\n");
         r.git({"add", ".gitignore"});
         r.write("dir/keep.log", "ignored stays\n");
       }},
      {"untracked binary", "blob.bin", [binary](TestRepo& r) { r.write("blob.bin", binary); }},
      {"tracked binary", "img.png",
       [binary](TestRepo& r) {
         r.commit_files("base", {{"img.png", binary}});
         r.write("img.png", binary + std::string("\0more", 5));
       }},
      {"symbolic link retargeted", "link",
       [](TestRepo& r) {
         fs::create_symlink("a.txt", r.dir() / "link");
         r.commit_files("base", {{"a.txt", "a\n"}});
         fs::remove(r.dir() / "link");
         fs::create_symlink("elsewhere/b.txt", r.dir() / "link");
       }},
      {"file replaced by a link", "f.txt",
       [](TestRepo& r) {
         r.commit_files("base", {{"f.txt", "text\n"}});
         fs::remove(r.dir() / "f.txt");
         fs::create_symlink("target", r.dir() / "f.txt");
       }},
      {"executable bit only", "run.sh",
       [](TestRepo& r) {
         r.commit_files("base", {{"run.sh", "#!/bin/sh\n"}});
         fs::permissions(r.dir() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"executable changed", "tool.sh",
       [](TestRepo& r) {
         r.write("tool.sh", "#!/bin/sh\necho 1\n");
         fs::permissions(r.dir() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
         r.commit("base");
         r.write("tool.sh", "#!/bin/sh\necho 2\n");
         fs::permissions(r.dir() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"deleted on disk", "gone.txt",
       [](TestRepo& r) {
         r.commit_files("base", {{"gone.txt", "was here\n"}});
         r.remove("gone.txt");
       }},
      {"CRLF with a staged part", "w.txt",
       [](TestRepo& r) {
         r.commit_files("base", {{"w.txt", "a\r\nb\r\n"}});
         r.write("w.txt", "A\r\nb\r\n");
         r.git({"add", "w.txt"});
         r.write("w.txt", "A\r\nB\r\nc");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.commit_files("root", {{"keep.txt", "keep\n"}});
    c.setup(repo);
    const auto before = disk(repo.dir());
    const ChangeKind kind = unstaged_kind(repo, c.path);  // git status may refresh the index first
    const std::string index = index_bytes(repo);

    auto d = discard::discard_file(repo.dir(), c.path, kind, c.path);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(index_bytes(repo), index);
    // Nothing of the file is left unstaged or untracked; ignored files stay.
    EXPECT_EQ(repo.git({"diff", "--stat", "--", c.path}), "");
    if (kind == ChangeKind::Untracked) {
      EXPECT_EQ(repo.git({"ls-files", "--others", "--exclude-standard"}), "");
      if (before.count("dir/keep.log")) {
        EXPECT_TRUE(fs::exists(repo.dir() / "dir/keep.log"));
      }
    }

    const std::string before_undo = index_bytes(repo);  // git diff above may have refreshed it
    auto undone = discard::restore(repo.dir(), *d);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(disk(repo.dir()), before);
    EXPECT_EQ(index_bytes(repo), before_undo);
  }
}

TEST(Discard, UndoRefusedWhenTheFileChangedAgain) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}});
  repo.write("a.txt", "mine\n");
  auto d = discard::discard_file(repo.dir(), "a.txt", ChangeKind::Modified, "a.txt");
  ASSERT_TRUE(d) << d.error().text();
  repo.write("a.txt", "typed since\n");
  auto refused = discard::restore(repo.dir(), *d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "a.txt changed since it was discarded; what was discarded is kept in "
                                    "refs/varnel/discarded (" + d->commit.substr(0, 8) + ")");
  EXPECT_EQ(repo.read("a.txt"), "typed since\n");
  // A mode change counts too.
  repo.write("a.txt", "a\n");
  fs::permissions(repo.dir() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_FALSE(discard::restore(repo.dir(), *d));
  fs::permissions(repo.dir() / "a.txt", fs::perms::owner_exec, fs::perm_options::remove);
  ASSERT_TRUE(discard::restore(repo.dir(), *d));
  EXPECT_EQ(repo.read("a.txt"), "mine\n");
  // A second discard chains onto the first.
  auto again = discard::discard_file(repo.dir(), "a.txt", ChangeKind::Modified, "a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(repo.git({"rev-parse", again->commit + "^"}), d->commit + "\n");
  EXPECT_EQ(repo.git({"log", "--format=%s", "refs/varnel/discarded"}), "discarded a.txt\ndiscarded a.txt\n");
}

// A user's apply.whitespace setting must neither change nor refuse the bytes that move.
TEST(Discard, WhitespaceSettingsChangeNothing) {
  for (const char* setting : {"fix", "error"}) {
    SCOPED_TRACE(setting);
    TestRepo repo;
    repo.commit_files("base", {{"w.txt", "a \nb\t\nc\n"}});
    repo.git({"config", "apply.whitespace", setting});
    repo.write("w.txt", "a \nB  \nc\nd \n");
    auto hunks = hunks_of(repo, Side::Unstaged, "w.txt");
    ASSERT_EQ(hunks.size(), 1u);  // -b\t +B␣␣ c +d␣
    auto patch = worktree::line_patch(hunks[0], {1, 2}, Toward::Forward);
    ASSERT_TRUE(patch);
    auto staged = worktree::apply_hunk(repo.dir(), *patch, Side::Unstaged);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(blob(repo, ":w.txt"), "a \nB  \nc\n");
    hunks = hunks_of(repo, Side::Unstaged, "w.txt");
    ASSERT_EQ(hunks.size(), 1u);
    auto d = discard::discard_patch(repo.dir(), "w.txt", *hunks[0].patch_text, "w.txt");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(repo.read("w.txt"), "a \nB  \nc\n");
    ASSERT_TRUE(discard::restore(repo.dir(), *d));
    EXPECT_EQ(repo.read("w.txt"), "a \nB  \nc\nd \n");
  }
}

// Undo writes back the bytes that were on disk, never through the repository's conversions:
// each attribute here would change them on a checkout.
TEST(Discard, UndoBypassesFiltersEncodingsAndLineEnds) {
  struct Case {
    const char* name;
    std::string attributes;
    std::vector<std::pair<std::string, std::string>> config;
    std::string committed, on_disk;
  };
  const std::string utf16("h\0i\0\n\0", 6);
  const Case cases[] = {
      {"filter", "f.txt filter=case\n", {{"filter.case.clean", "tr a-z A-Z"}, {"filter.case.smudge", "tr A-Z a-z"}},
       "base\n", "Mixed Case\n"},
      {"working-tree-encoding", "f.txt working-tree-encoding=UTF-16LE text\n", {}, utf16, utf16 + std::string("!\0\n\0", 4)},
      {"eol=crlf with a lone LF", "f.txt eol=crlf\n", {}, "a\nb\n", "a\r\nlone\nb\r\n"},
      {"ident", "f.txt ident\n", {}, "x\n", "$Id$\nmine\n"},
      {"text=auto, mixed line ends", "f.txt text=auto\n", {{"core.eol", "crlf"}}, "a\nb\n", "a\r\nb\nc\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    for (const auto& [key, value] : c.config) repo.git({"config", key, value});
    repo.write(".gitattributes", c.attributes);
    repo.write("f.txt", c.committed);
    repo.git({"add", "."});
    repo.git({"commit", "-q", "-m", "base"});
    repo.write("f.txt", c.on_disk);
    const std::string before = file_bytes(repo.dir() / "f.txt");
    ASSERT_EQ(before, c.on_disk);
    auto d = discard::discard_file(repo.dir(), "f.txt", ChangeKind::Modified, "f.txt");
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_NE(file_bytes(repo.dir() / "f.txt"), before);
    auto undone = discard::restore(repo.dir(), *d);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(file_bytes(repo.dir() / "f.txt"), before);
  }
}

// The commands the README gives for getting a discarded file back, as written there.
std::vector<std::string> readme_commands() {
  std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/README.md");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at)) {
    const std::size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    std::string span = text.substr(at + 1, end - at - 1);
    at = end + 1;
    for (char& c : span)
      if (c == '\n') c = ' ';
    if (span.rfind("git ", 0) == 0 && span.find("refs/varnel/discarded") != std::string::npos &&
        span.find("update-ref") == std::string::npos)
      out.push_back(span);
    else if (span.rfind("git restore --overlay --source=ID", 0) == 0)
      out.push_back(span);
  }
  return out;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Runs a printed command through the shell, as a user would paste it.
testing::CommandResult shell(TestRepo& repo, const std::string& command) {
  return testing::run_command({"sh", "-c", command}, repo.dir());
}

std::string sh_quoted(const std::string& path) { return "'" + path + "'"; }

// Several discards of different files, one of them twice, a folder, a file that was deleted on
// disk and a name with a space: every command the README or a kept commit prints either brings the
// file back as that discard kept it, or fails and changes nothing on disk.
TEST(Discard, PrintedRecoveryCommandsRestoreOrTouchNothing) {
  const auto commands = readme_commands();
  ASSERT_EQ(commands.size(), 3u) << "the README's recovery commands";
  EXPECT_EQ(commands[0], "git restore --overlay --source=refs/varnel/discarded -- PATH");
  EXPECT_EQ(commands[1], "git log --format=%h refs/varnel/discarded -- PATH");
  EXPECT_EQ(commands[2], "git restore --overlay --source=ID -- PATH");

  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"gone.txt", "gone\n"}, {"sp ace.txt", "s\n"}, {"never.txt", "n\n"}});
  struct Step {
    std::string path, bytes;  // written before the discard; "" with deleted = the file is removed
    ChangeKind kind;
    bool deleted = false;
  };
  const Step steps[] = {
      {"a.txt", "first\n", ChangeKind::Modified},
      {"new.txt", "fresh\n", ChangeKind::Untracked},
      {"dir/", "", ChangeKind::Untracked},
      {"a.txt", "second\n", ChangeKind::Modified},
      {"gone.txt", "", ChangeKind::Deleted, true},
      {"sp ace.txt", "S\n", ChangeKind::Modified},
  };
  std::vector<discard::Saved> saved;
  for (const auto& step : steps) {
    if (step.path == "dir/") {
      repo.write("dir/x.txt", "x\n");
      repo.write("dir/y/z.txt", "z\n");
    } else if (step.deleted) {
      repo.remove(step.path);
    } else {
      repo.write(step.path, step.bytes);
    }
    auto d = discard::discard_file(repo.dir(), step.path, step.kind, step.path);
    ASSERT_TRUE(d) << step.path << ": " << d.error().text();
    saved.push_back(*d);
  }
  // What each discard kept of each file: newest first, as git log lists them.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> versions = {
      {"a.txt", {{saved[3].commit, "second\n"}, {saved[0].commit, "first\n"}}},
      {"new.txt", {{saved[1].commit, "fresh\n"}}},
      {"dir/x.txt", {{saved[2].commit, "x\n"}}},
      {"dir/y/z.txt", {{saved[2].commit, "z\n"}}},
      {"sp ace.txt", {{saved[5].commit, "S\n"}}},
      {"gone.txt", {}},
      {"never.txt", {}},
  };

  // Runs one command for `path`, whose file is first set to something else: afterwards the file
  // holds `expected`, or the command failed and the work tree is as it was.
  auto check = [&](const std::string& command, const std::string& path, const std::optional<std::string>& expected) {
    SCOPED_TRACE(command);
    repo.write(path, "typed since\n");
    const auto before = disk(repo.dir());
    const std::string index = index_bytes(repo);
    const auto ran = shell(repo, command);
    if (expected) {
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_EQ(repo.read(path), *expected);
      auto rest = disk(repo.dir());
      rest[path] = before.at(path);
      EXPECT_EQ(rest, before) << "only the file itself changes";
    } else {
      EXPECT_NE(ran.exit_code, 0);
      EXPECT_EQ(disk(repo.dir()), before);
    }
    EXPECT_EQ(index_bytes(repo), index);
  };

  for (const auto& [path, kept] : versions) {
    SCOPED_TRACE(path);
    const std::string p = sh_quoted(path);
    check(replaced(commands[0], "PATH", p), path,
          kept.empty() ? std::nullopt : std::optional<std::string>(kept.front().second));
    const auto listed = shell(repo, replaced(commands[1], "PATH", p));
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto ids = testing::lines(listed.out);
    // Each id git lists brings back the version that discard kept; the deleted file's discard
    // kept nothing, and its restore fails.
    std::size_t version = 0;
    for (const auto& id : ids) {
      const auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first.rfind(id, 0) == 0; });
      ASSERT_NE(it, kept.end()) << id << " is not a discard of " << path;
      check(replaced(replaced(commands[2], "ID", id), "PATH", p), path, it->second);
      ++version;
    }
    EXPECT_EQ(version, kept.size());
  }

  // The commands each kept commit's message gives, for each of its own files.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    const std::string message = repo.git({"log", "-1", "--format=%B", saved[i].commit});
    std::vector<std::string> given;
    for (const auto& line : testing::lines(message))
      if (line.rfind("  git restore ", 0) == 0) given.push_back(line.substr(2));
    ASSERT_EQ(given.size(), 2u) << message;
    for (const auto& file : saved[i].files) {
      const auto v = versions.find(file.path);
      ASSERT_NE(v, versions.end()) << file.path;
      const auto own = std::find_if(v->second.begin(), v->second.end(),
                                    [&](const auto& k) { return k.first == saved[i].commit; });
      const std::optional<std::string> expected =
          own == v->second.end() ? std::nullopt : std::optional<std::string>(own->second);
      check(replaced(replaced(given[1], "<this commit>", saved[i].commit), "PATH", sh_quoted(file.path)), file.path,
            expected);
    }
  }
}

TEST(SessionDiscard, MessagesUndoAndRefusals) {
  TestRepo repo;
  const std::string base = numbered(1, 30);
  repo.commit_files("base", {{"a.txt", base}, {"b.txt", "b\n"}});
  const std::string changed = replace_line(replace_line(base, "line 2\n", "two\n"), "line 25\n", "25\n");
  repo.write("a.txt", changed);
  repo.write("b.txt", "B\n");
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  const FileRef a = FileRef::working(Side::Unstaged, 0);
  ASSERT_EQ(s.opened, a);
  ASSERT_EQ(s.diffs.at(0).hunks.size(), 2u);
  const std::string index = repo.git({"ls-files", "--stage"});

  s.discard_hunk(a, 1);
  EXPECT_EQ(s.message, "discarded a hunk of a.txt \xE2\x80\x94 undo with Ctrl+Z (kept in refs/varnel/discarded)");
  EXPECT_EQ(repo.read("a.txt"), replace_line(base, "line 2\n", "two\n"));
  ASSERT_EQ(s.diffs.at(0).hunks.size(), 1u);
  ASSERT_EQ(s.undo_label(), "a.txt");

  // Lines: of "-line 2 / +two", only the removal is taken back, so both lines are there.
  s.discard_lines(a, 0, {1});
  EXPECT_EQ(s.message, "discarded 1 line of a.txt \xE2\x80\x94 undo with Ctrl+Z (kept in refs/varnel/discarded)");
  EXPECT_EQ(repo.read("a.txt"), replace_line(base, "line 2\n", "line 2\ntwo\n"));

  // Changed on disk since shown: refused, nothing thrown away, and the new diff is shown.
  repo.write("a.txt", changed + "typed\n");
  s.discard_hunk(a, 0);
  EXPECT_EQ(s.message, "a.txt changed since it was shown; nothing was discarded");
  EXPECT_EQ(repo.read("a.txt"), changed + "typed\n");
  EXPECT_EQ(s.undo_stack.size(), 2u);
  // Undo is refused too while the file is not as the last discard left it.
  s.undo();
  EXPECT_NE(s.message.find("a.txt changed since it was discarded"), std::string::npos) << s.message;
  repo.write("a.txt", replace_line(base, "line 2\n", "line 2\ntwo\n"));
  s.undo();
  EXPECT_EQ(s.message, "restored a.txt");
  EXPECT_EQ(repo.read("a.txt"), replace_line(base, "line 2\n", "two\n"));
  s.undo();
  EXPECT_EQ(repo.read("a.txt"), changed);
  s.undo();
  EXPECT_EQ(s.message, "nothing to undo");

  // The whole file, from the list.
  s.discard_file(1);
  EXPECT_EQ(s.message, "discarded b.txt \xE2\x80\x94 undo with Ctrl+Z (kept in refs/varnel/discarded)");
  EXPECT_EQ(repo.read("b.txt"), "b\n");
  EXPECT_EQ(repo.git({"ls-files", "--stage"}), index);
  s.undo();
  EXPECT_EQ(repo.read("b.txt"), "B\n");

  // The saved discards are Varnel's own record, not the project's history.
  s.reload();
  EXPECT_EQ(s.commits.size(), 1u);
  EXPECT_TRUE(s.branches.locals == std::vector<std::string>{"main"});
}

// What a discard keeps outlives the program: a new session lists the kept discards, newest
// first, Ctrl+Z takes back the newest, and any of them is restored with the same refusals.
TEST(SessionDiscard, KeptDiscardsAfterARestart) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  repo.write("a.txt", "A\n");
  repo.write("b.txt", "B\n");
  std::vector<discard::Saved> made;
  {
    Session s = must_open(repo.dir());
    s.select(Selection::side(Side::Unstaged));
    s.discard_file(0);  // a.txt
    ASSERT_EQ(repo.read("a.txt"), "a\n") << s.message;
    s.discard_file(0);  // b.txt, now first
    ASSERT_EQ(repo.read("b.txt"), "b\n") << s.message;
    ASSERT_EQ(s.undo_stack.size(), 2u);
    for (auto it = s.undo_stack.rbegin(); it != s.undo_stack.rend(); ++it) made.push_back(it->saved);
    ASSERT_EQ(s.kept_discards.size(), 2u);
  }
  Session s = must_open(repo.dir());
  ASSERT_EQ(s.kept_discards.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& k = s.kept_discards[i];
    EXPECT_EQ(k.label, i == 0 ? "b.txt" : "a.txt");
    EXPECT_EQ(k.saved.commit, made[i].commit);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%ct", k.saved.commit}), std::to_string(k.when) + "\n");
    ASSERT_EQ(k.saved.files.size(), 1u);
    EXPECT_EQ(k.saved.files[0].path, made[i].files[0].path);
    EXPECT_EQ(k.saved.files[0].before, made[i].files[0].before);
    EXPECT_EQ(k.saved.files[0].after, made[i].files[0].after);
    EXPECT_TRUE(k.saved.files[0].known);
  }
  ASSERT_EQ(s.undo_label(), "b.txt");
  s.undo();
  EXPECT_EQ(s.message, "restored b.txt");
  EXPECT_EQ(repo.read("b.txt"), "B\n");
  s.undo();
  EXPECT_EQ(s.message, "nothing to undo");
  // The older one, from the list; once more is refused and changes nothing.
  s.restore_kept(1);
  EXPECT_EQ(s.message, "restored a.txt");
  EXPECT_EQ(repo.read("a.txt"), "A\n");
  s.restore_kept(1);
  EXPECT_EQ(s.message, "a.txt changed since it was discarded; what was discarded is kept in refs/varnel/discarded (" +
                           made[1].commit.substr(0, 8) + ")");
  EXPECT_EQ(repo.read("a.txt"), "A\n");
  EXPECT_EQ(s.kept_discards.size(), 2u);
}

// The kept record names files by their bytes, whatever they hold.
TEST(Discard, KeptRecordKeepsHostileNames) {
  TestRepo repo;
  repo.commit_files("base", {{"keep.txt", "k\n"}});
  const std::vector<std::string> names = {"quo\"te.txt", "back\\slash.txt", "new\nline.txt", "tab\there.txt",
                                          std::string("bad\xff\xfe.txt"), "\"starts quoted\"", " lead and trail "};
  for (const auto& name : names) repo.write(name, "bytes of " + name);
  for (const auto& name : names) {
    auto d = discard::discard_file(repo.dir(), name, ChangeKind::Untracked, name);
    ASSERT_TRUE(d) << d.error().text();
  }
  auto kept = discard::kept(repo.dir(), 100);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& k = (*kept)[names.size() - 1 - i];
    ASSERT_EQ(k.saved.files.size(), 1u);
    EXPECT_EQ(k.saved.files[0].path, names[i]);
    EXPECT_EQ(blob(repo, k.saved.commit + ":" + names[i]), "bytes of " + names[i]);
    auto undone = discard::restore(repo.dir(), k.saved);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(file_bytes(repo.dir() / names[i]), "bytes of " + names[i]);
  }
}

TEST(SessionLines, StageAndUnstageLinesOfTheShownHunk) {
  TestRepo repo;
  repo.commit_files("base", {{"a.txt", "one\ntwo\nthree\n"}});
  repo.write("a.txt", "ONE\ntwo\nthree\nfour\n");
  Session s = must_open(repo.dir());
  s.select(Selection::side(Side::Unstaged));
  const FileRef a = FileRef::working(Side::Unstaged, 0);
  ASSERT_EQ(s.diffs.at(0).hunks.at(0).lines.size(), 5u);  // -one +ONE two three +four
  s.stage_lines(a, 0, {0, 4});  // -one and +four
  EXPECT_EQ(s.message, "staged 2 lines");
  EXPECT_EQ(repo.git({"show", ":a.txt"}), "two\nthree\nfour\n");
  EXPECT_EQ(repo.read("a.txt"), "ONE\ntwo\nthree\nfour\n");
  s.select(Selection::side(Side::Staged));
  s.stage_lines(FileRef::working(Side::Staged, 0), 0, {3});  // +four of "-one two three +four"
  EXPECT_EQ(s.message, "unstaged 1 line");
  EXPECT_EQ(repo.git({"show", ":a.txt"}), "two\nthree\n");
  s.stage_lines(FileRef::working(Side::Staged, 0), 0, {});
  EXPECT_EQ(s.message, "no changed line is selected");
}

}  // namespace
}  // namespace varnel
