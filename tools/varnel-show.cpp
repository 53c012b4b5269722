// varnel-show REPO COMMIT: the changed files of a commit and the hunks of each, as Varnel computes
// them (our own tree comparison with git's rename pairing, and our own line diff), for comparison
// with `git diff --histogram -U3 -M COMMIT^ COMMIT`.
//
// Output: for each file one line "<Kind> <path>", then each hunk's header and its lines, each
// prefixed with " ", "+" or "-".

#include <cstdio>
#include <string>

#include "core/diff.h"
#include "core/git2.h"

using namespace varnel;

namespace {

const char* kind_name(ChangeKind k) {
  switch (k) {
    case ChangeKind::Added: return "Added";
    case ChangeKind::Deleted: return "Deleted";
    case ChangeKind::Modified: return "Modified";
    case ChangeKind::Renamed: return "Renamed";
    case ChangeKind::Untracked: return "Untracked";
    case ChangeKind::Conflicted: return "Conflicted";
  }
  return "?";
}

char prefix(LineKind k) {
  switch (k) {
    case LineKind::Added: return '+';
    case LineKind::Removed: return '-';
    case LineKind::NoNewline: return '\\';
    case LineKind::Context: break;
  }
  return ' ';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: varnel-show REPO COMMIT\n");
    return 2;
  }
  auto repo = git2::discover(argv[1]);
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().text().c_str());
    return 1;
  }
  // The commit may be given as any revision git understands (a full id, HEAD~3, a branch).
  git_object* obj = nullptr;
  if (int rc = git_revparse_single(&obj, repo->get(), argv[2]); rc != 0) {
    std::fprintf(stderr, "%s\n", git2::last_error(rc).text().c_str());
    return 1;
  }
  git2::ObjectPtr object(obj);
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT); rc != 0) {
    std::fprintf(stderr, "%s\n", git2::last_error(rc).text().c_str());
    return 1;
  }
  git2::ObjectPtr commit(peeled);
  const Oid id = git2::to_oid(*git_object_id(commit.get()));

  auto files = diff::changes(repo->get(), id, Paths());
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().text().c_str());
    return 1;
  }
  std::string out;
  for (const FileChange& fc : *files) {
    out += kind_name(fc.kind);
    out += ' ';
    out += fc.path;
    out += '\n';
    auto hunks = diff::patch(repo->get(), fc);
    if (!hunks) {
      std::fprintf(stderr, "%s\n", hunks.error().text().c_str());
      return 1;
    }
    for (const Hunk& h : *hunks) {
      out += h.header;
      out += '\n';
      for (const Line& l : h.lines) {
        out += prefix(l.kind);
        out += l.text;
        out += '\n';
      }
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
