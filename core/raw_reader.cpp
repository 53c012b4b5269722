#include "core/raw_reader.h"

namespace varnel::history {

namespace {

// A pack window small enough that a walk maps only what it reads, and a cap on what stays
// mapped: enough for the commits and trees of one walk's neighbourhood in the pack.
constexpr std::size_t kWindowBytes = std::size_t{8} << 20;
constexpr std::size_t kMappedBytes = std::size_t{24} << 20;

}  // namespace

RawReader::RawReader(git_odb* odb, std::shared_ptr<pack::PackSet> packs)
    : odb_(odb), packs_(packs ? std::make_unique<pack::PackReader>(std::move(packs)) : nullptr) {
  const std::size_t n = git_odb_num_backends(odb);
  for (std::size_t i = 0; i < n; ++i) {
    git_odb_backend* b = nullptr;
    if (git_odb_get_backend(&b, odb, i) == 0 && b && b->read) backends_.push_back(b);
  }
}

int RawReader::read(const Oid& id, Object& out) { return read_from(id, nullptr, out); }

int RawReader::read(const Oid& id, const pack::Location& at, Object& out) { return read_from(id, &at, out); }

int RawReader::read_from(const Oid& id, const pack::Location* at, Object& out) {
  out.release();
  pack::Kind kind{};
  if (packs_ && (at ? packs_->read(*at, kind, out.bytes) : packs_->read(id, kind, out.bytes))) {
    out.own = true;
    out.type = static_cast<git_object_t>(kind);
    return 0;
  }
  const git_oid gid = git2::to_git(id);
  for (git_odb_backend* b : backends_) {
    const int rc = b->read(&out.data, &out.size, &out.type, b, &gid);
    if (rc == 0) {
      out.owner = b;
      return 0;
    }
    out.data = nullptr;
    if (rc != GIT_ENOTFOUND && rc != GIT_PASSTHROUGH) return rc;
  }
  // Not found directly: let the object database refresh its packs and word the error.
  git_error_clear();
  const int rc = git_odb_read(&out.cached, odb_, &gid);
  if (rc == 0) out.type = git_odb_object_type(out.cached);
  return rc;
}

std::shared_ptr<pack::PackSet> RawReader::packs_of(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  if (!common) return nullptr;
  return pack::PackSet::of(std::string(common) + "objects/");
}

PackWindowLimit::PackWindowLimit() {
  ok_ = git_libgit2_opts(GIT_OPT_GET_MWINDOW_SIZE, &size_) == 0 &&
        git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &limit_) == 0;
  if (!ok_) return;
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, std::min(size_, kWindowBytes));
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, std::min(limit_, kMappedBytes));
}

PackWindowLimit::~PackWindowLimit() {
  if (!ok_) return;
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, size_);
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, limit_);
}

}  // namespace varnel::history
