// The display texts of one commit, read straight from its object.
#include "core/git2.h"
#include "core/history.h"
#include "core/raw_commit.h"
#include "core/text.h"

namespace varnel::history {

// Reads the commit straight from the object database and parses its raw text, so both signature
// lines are built the same way and can be compared as whole strings.
Result<Details> details(git_repository* repo, const Oid& id) {
  git2::init();
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc < 0) return git2::last_error(rc);
  git2::OdbPtr odb(odb_raw);
  const git_oid gid = git2::to_git(id);
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, odb.get(), &gid); rc < 0) return git2::last_error(rc);
  git2::OdbObjectPtr obj(raw);
  if (git_odb_object_type(raw) != GIT_OBJECT_COMMIT) {
    // Let the library word the type mismatch, as for any lookup of the wrong kind.
    git_commit* c = nullptr;
    const int rc = git_commit_lookup(&c, repo, &gid);
    // If the lookup somehow succeeds on a non-commit, the object is freed and a plain error is
    // returned instead.
    if (rc < 0) return git2::last_error(rc);
    git_commit_free(c);
    return Error("object " + id.hex() + " is not a commit");
  }
  auto parsed = parse_commit({static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw)});
  // A commit without an author or committer header counts as unparseable.
  if (!parsed || !parsed->author || !parsed->committer) return Error(std::string(kParseFailed));
  auto author = parse_signature(*parsed->author);
  auto committer = parse_signature(*parsed->committer);
  if (!author || !committer) return Error(std::string(kParseFailed));
  auto line = [](const Signature& s) {
    std::string date;
    // A missing or unformattable time leaves the date empty, so the line still ends with two
    // spaces.
    if (s.time) date = format_timestamp(*s.time).value_or(std::string());
    return decode_utf8(s.name) + " <" + decode_utf8(s.email) + ">  " + date;
  };
  Details d;
  d.author = line(*author);
  std::string committer_line = line(*committer);
  // Any difference in name, mail or time makes the committer line appear.
  if (committer_line != d.author) d.committer = std::move(committer_line);
  d.message = decode_utf8(parsed->message);
  d.id = id;
  d.parent_ids = parsed->parents;
  for (const Oid& p : parsed->parents) d.parents.push_back(p.short_hex());
  return d;
}

}  // namespace varnel::history
