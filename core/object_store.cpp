// A guarded reader for loose objects.
//
// libgit2 1.5's loose-object reader loops forever on a truncated object file (its inflate loop
// treats zlib's "need more input" as retryable with no input left), and trusts the size that an
// object's header declares. A client that opens whatever repository the user points it at must not
// hang on one damaged file, so loose objects are read here with zlib directly: the whole stream
// must inflate to exactly the declared size, or the read fails with a clear error.
//
// The repository's object database is rebuilt as: packs first (most objects live there, so a read
// costs no extra file lookup), then this reader for loose objects, then libgit2's own loose backend
// for what this one does not serve (prefix lookups, writes). Alternates are added as libgit2 would.

#include "core/object_store.h"

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/git2.h"

namespace varnel::git2 {

namespace {

struct GuardedLoose {
  git_odb_backend parent;  // first member: libgit2 hands this pointer back to us
  std::string objects_dir;
};

std::string object_path(const GuardedLoose& b, const git_oid* id) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, id);
  std::string p = b.objects_dir;
  p.append(hex, 2).push_back('/');
  p.append(hex + 2);
  return p;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

int corrupt(const git_oid* id, const char* what) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, id);
  const std::string msg = std::string("object ") + hex + " is corrupt: " + what;
  git_error_set_str(GIT_ERROR_ODB, msg.c_str());
  return GIT_ERROR;
}

git_object_t type_of(std::string_view name) {
  if (name == "commit") return GIT_OBJECT_COMMIT;
  if (name == "tree") return GIT_OBJECT_TREE;
  if (name == "blob") return GIT_OBJECT_BLOB;
  if (name == "tag") return GIT_OBJECT_TAG;
  return GIT_OBJECT_INVALID;
}

// Inflates a loose object. With `header_only` it stops once the header is known.
// Returns 0, GIT_ENOTFOUND when there is no such file, or an error.
int inflate_object(GuardedLoose* b, const git_oid* id, bool header_only, void** data, size_t* len,
                   git_object_t* type) {
  std::string compressed;
  if (!read_file(object_path(*b, id), compressed)) return GIT_ENOTFOUND;

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return corrupt(id, "cannot start inflating");
  zs.next_in = reinterpret_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());

  // The header ("type size\0") sits in the first few dozen bytes.
  unsigned char head[64];
  zs.next_out = head;
  zs.avail_out = sizeof head;
  int rc = inflate(&zs, Z_NO_FLUSH);
  if (rc != Z_OK && rc != Z_STREAM_END) {
    inflateEnd(&zs);
    return corrupt(id, "bad compressed data");
  }
  const std::size_t got = sizeof head - zs.avail_out;
  const void* nul = std::memchr(head, '\0', got);
  if (!nul) {
    inflateEnd(&zs);
    return corrupt(id, "no object header");
  }
  const std::size_t header_len = static_cast<const unsigned char*>(nul) - head;
  const std::string_view header(reinterpret_cast<const char*>(head), header_len);
  const std::size_t space = header.find(' ');
  const git_object_t t = space == std::string_view::npos ? GIT_OBJECT_INVALID : type_of(header.substr(0, space));
  std::size_t size = 0;
  bool digits = space != std::string_view::npos && space + 1 < header.size();
  for (std::size_t i = space + 1; digits && i < header.size(); ++i) {
    const char c = header[i];
    if (c < '0' || c > '9' || size > (SIZE_MAX - 9) / 10) digits = false;
    else size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  // deflate cannot expand data by more than about 1032:1; a larger claim is a lie.
  if (t == GIT_OBJECT_INVALID || !digits || size / 1100 > compressed.size() + 1) {
    inflateEnd(&zs);
    return corrupt(id, "bad object header");
  }
  *type = t;
  *len = size;
  if (header_only) {
    inflateEnd(&zs);
    return 0;
  }

  auto* out = static_cast<unsigned char*>(git_odb_backend_data_alloc(&b->parent, size + 1));
  if (!out) {
    inflateEnd(&zs);
    return -1;
  }
  const std::size_t already = got - header_len - 1;
  if (already > size) {
    inflateEnd(&zs);
    git_odb_backend_data_free(&b->parent, out);
    return corrupt(id, "longer than its header says");
  }
  std::memcpy(out, head + header_len + 1, already);
  std::size_t have = already;
  while (rc != Z_STREAM_END) {
    // One spare byte beyond the declared size catches content that runs longer.
    zs.next_out = out + have;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(size + 1 - have, 1u << 30));
    rc = inflate(&zs, Z_NO_FLUSH);
    have = static_cast<std::size_t>(zs.next_out - out);
    if (rc == Z_STREAM_END) break;
    // Without progress the stream is cut short (or damaged); never retry forever.
    if (rc != Z_OK || have > size || (zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      git_odb_backend_data_free(&b->parent, out);
      return corrupt(id, have > size ? "longer than its header says" : "truncated");
    }
  }
  inflateEnd(&zs);
  if (have != size) {
    git_odb_backend_data_free(&b->parent, out);
    return corrupt(id, have > size ? "longer than its header says" : "truncated");
  }
  out[size] = '\0';
  *data = out;
  return 0;
}

int guarded_read(void** data, size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
  return inflate_object(reinterpret_cast<GuardedLoose*>(backend), id, false, data, len, type);
}

int guarded_read_header(size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
  return inflate_object(reinterpret_cast<GuardedLoose*>(backend), id, true, nullptr, len, type);
}

int guarded_exists(git_odb_backend* backend, const git_oid* id) {
  std::ifstream in(object_path(*reinterpret_cast<GuardedLoose*>(backend), id), std::ios::binary);
  return in ? 1 : 0;
}

void guarded_free(git_odb_backend* backend) { delete reinterpret_cast<GuardedLoose*>(backend); }

}  // namespace

Status guard_object_reads(git_repository* repo) {
  std::string objects = git_repository_commondir(repo);
  objects += "objects/";

  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) return last_error(rc);
  OdbPtr odb(raw);

  git_odb_backend* pack = nullptr;
  if (int rc = git_odb_backend_pack(&pack, objects.c_str()); rc < 0) return last_error(rc);
  if (int rc = git_odb_add_backend(odb.get(), pack, 3); rc < 0) {
    pack->free(pack);
    return last_error(rc);
  }

  auto* guarded = new (std::nothrow) GuardedLoose{};
  if (!guarded) return Error("out of memory");
  git_odb_init_backend(&guarded->parent, GIT_ODB_BACKEND_VERSION);
  guarded->objects_dir = objects;
  guarded->parent.read = guarded_read;
  guarded->parent.read_header = guarded_read_header;
  guarded->parent.exists = guarded_exists;
  guarded->parent.free = guarded_free;
  if (int rc = git_odb_add_backend(odb.get(), &guarded->parent, 2); rc < 0) {
    guarded_free(&guarded->parent);
    return last_error(rc);
  }

  git_odb_backend* loose = nullptr;
  if (int rc = git_odb_backend_loose(&loose, objects.c_str(), -1, 0, 0, 0); rc < 0) return last_error(rc);
  if (int rc = git_odb_add_backend(odb.get(), loose, 1); rc < 0) {
    loose->free(loose);
    return last_error(rc);
  }

  // objects/info/alternates: one directory per line, relative ones from the objects directory.
  std::string alternates;
  if (read_file(objects + "info/alternates", alternates)) {
    std::istringstream lines(alternates);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const std::string dir = line[0] == '/' ? line : objects + line;
      if (int rc = git_odb_add_disk_alternate(odb.get(), dir.c_str()); rc < 0) return last_error(rc);
    }
  }

  git_repository_set_odb(repo, odb.get());  // the repository takes its own reference
  return {};
}

}  // namespace varnel::git2
