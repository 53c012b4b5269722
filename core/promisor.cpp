#include "core/promisor.h"

#include <git2.h>

#include <filesystem>
#include <string_view>

#include "core/git.h"
#include "core/git2.h"
#include "core/shallow.h"

namespace varnel::promisor {

std::optional<std::string> remote_of(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  git2::ConfigPtr config(raw);
  std::optional<std::string> remote;
  // Older clones name the remote in extensions.partialClone; newer ones mark it remote.*.promisor.
  git_buf named = GIT_BUF_INIT;
  if (git_config_get_string_buf(&named, config.get(), "extensions.partialclone") == 0 && named.ptr && *named.ptr)
    remote = named.ptr;
  git_buf_dispose(&named);
  if (!remote) {
    // Every entry, filtered here: libgit2's pattern iterator leaks its regular expression's
    // match data on each entry it tests, and this runs for every commit the user selects.
    git_config_iterator* it_raw = nullptr;
    if (git_config_iterator_new(&it_raw, config.get()) == 0) {
      git_config_entry* entry = nullptr;
      while (!remote && git_config_next(&entry, it_raw) == 0) {
        const std::string_view key = entry->name;  // remote.<name>.promisor, lower-cased by libgit2
        int on = 0;
        if (key.size() > 16 && key.starts_with("remote.") && key.ends_with(".promisor") &&
            git_config_parse_bool(&on, entry->value) == 0 && on)
          remote = std::string(key.substr(7, key.size() - 16));
      }
      git_config_iterator_free(it_raw);
    }
  }
  git_error_clear();
  return remote;
}

std::vector<Oid> trees_of(git_repository* repo, const Oid& commit_id) {
  std::vector<Oid> trees;
  const git_oid gid = git2::to_git(commit_id);
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &gid) != 0) {
    git_error_clear();
    return trees;
  }
  git2::CommitPtr commit(raw);
  trees.push_back(git2::to_oid(*git_commit_tree_id(commit.get())));
  if (git_commit_parentcount(commit.get()) > 0 && !shallow_commits(repo).count(commit_id)) {
    git_commit* parent = nullptr;
    if (git_commit_parent(&parent, commit.get(), 0) == 0) {
      trees.push_back(git2::to_oid(*git_commit_tree_id(parent)));
      git_commit_free(parent);
    }
  }
  git_error_clear();
  return trees;
}

Status fetch_missing(git_repository* repo, const std::string& remote, const std::vector<Oid>& ids) {
  if (ids.empty()) return {};
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, repo); rc < 0) return git2::last_error(rc);
  git2::OdbPtr odb(raw);
  std::string wanted;
  for (const Oid& id : ids) {
    const git_oid gid = git2::to_git(id);
    if (git_odb_exists(odb.get(), &gid)) continue;
    wanted += id.hex();
    wanted += '\n';
  }
  git_error_clear();
  if (wanted.empty()) return {};
  // What git itself runs when it fetches missing objects lazily, with every id at once: no
  // negotiation (the ids are all it wants), no tags, no new FETCH_HEAD, and the clone's filter
  // kept so that a tree comes without its blobs.
  const char* workdir = git_repository_workdir(repo);
  const std::filesystem::path dir = workdir ? workdir : git_repository_path(repo);
  git::Options options;
  options.input = wanted;
  // A remote that wants credentials must fail here, not wait for an answer on the terminal that
  // started the program while the window hangs.
  options.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  auto output = git::execute(dir,
                             {"-c", "fetch.negotiationAlgorithm=noop", "fetch", remote, "--no-tags",
                              "--no-write-fetch-head", "--recurse-submodules=no", "--filter=blob:none", "--stdin"},
                             options);
  if (!output) return output.error();
  if (output->exit_code != 0) return git::failure(*output);
  return {};
}

std::string missing_text(const Oid& id) {
  return "object " + id.hex() +
         " is missing from this partial clone and its promisor remote could not be reached; once it can be, "
         "run: git cat-file -t " + id.hex();
}

}  // namespace varnel::promisor
