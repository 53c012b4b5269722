// The pack reader against libgit2: every object of packs written by git in the shapes a
// repository meets (offset deltas in long chains, reference deltas, a fixed thin pack beside
// another pack, 64-bit offsets) reads the same; damaged packs and indexes read nothing or the
// right thing, never anything else; packs replaced while a reader is open keep reading right;
// and the history of a packed repository equals that of the same repository unpacked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "core/git2.h"
#include "core/history.h"
#include "core/pack.h"
#include "core/raw_reader.h"
#include "tests/support/repo.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::chomp;
using testing::lines;
using testing::TestRepo;

// A history whose files change a little at a time, so that repacking makes long delta chains of
// blobs and trees, with folders, an empty file and a binary file.
void build_history(TestRepo& r, int commits) {
  std::string big;
  for (int i = 0; i < 400; ++i) big += "line " + std::to_string(i) + " of a file that changes slowly\n";
  for (int c = 0; c < commits; ++c) {
    big.insert(big.size() * (c % 7) / 7, "edit " + std::to_string(c) + "\n");
    std::string bin(300, '\0');
    for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>((i * 31 + c) & 0xff);
    r.write("big.txt", big);
    r.write("dir/sub/bin.dat", bin);
    r.write("dir/n" + std::to_string(c % 5) + ".txt", "version " + std::to_string(c) + "\n");
    r.write("empty", "");
    r.commit("commit " + std::to_string(c));
  }
}

struct Stored {
  git_object_t type;
  std::string data;
};

// Every object of a repository as libgit2 reads it.
std::map<std::string, Stored> all_objects(TestRepo& r) {
  std::map<std::string, Stored> out;
  auto repo = git2::discover(r.dir());
  EXPECT_TRUE(repo.ok());
  git_odb* odb_raw = nullptr;
  EXPECT_EQ(git_repository_odb(&odb_raw, repo->get()), 0);
  git2::OdbPtr odb(odb_raw);
  for (const std::string& hex :
       lines(r.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}))) {
    const git_oid id = git2::to_git(*Oid::parse(hex));
    git_odb_object* o = nullptr;
    EXPECT_EQ(git_odb_read(&o, odb.get(), &id), 0) << hex;
    if (!o) continue;
    out[hex] = {git_odb_object_type(o),
                std::string(static_cast<const char*>(git_odb_object_data(o)), git_odb_object_size(o))};
    git_odb_object_free(o);
  }
  return out;
}

// How many entries of the repository's packs are stored as deltas (git verify-pack's view).
int deltas_in_packs(TestRepo& r) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(r.dir() / ".git/objects/pack")) {
    if (e.path().extension() != ".idx") continue;
    for (const std::string& line : lines(r.git({"verify-pack", "-v", e.path().string()}))) {
      // "<id> <type> <size> <size-in-pack> <offset> <depth> <base-id>" for a delta.
      int fields = 0;
      for (std::size_t p = 0; p != std::string::npos; p = line.find(' ', p + 1)) ++fields;
      if (fields == 7) ++n;
    }
  }
  return n;
}

// Reads every object with a fresh PackReader and compares it with `expected`. Returns how many
// the pack reader served (the others it left to libgit2).
std::size_t compare_all(const fs::path& objects_dir, const std::map<std::string, Stored>& expected) {
  auto set = pack::PackSet::of(objects_dir.string() + "/");
  EXPECT_TRUE(set);
  if (!set) return 0;
  pack::PackReader reader(set);
  std::size_t served = 0;
  std::string data;
  for (const auto& [hex, want] : expected) {
    pack::Kind kind{};
    if (!reader.read(*Oid::parse(hex), kind, data)) continue;
    ++served;
    EXPECT_EQ(static_cast<git_object_t>(kind), want.type) << hex;
    EXPECT_TRUE(data == want.data) << hex << ": " << data.size() << " bytes, want " << want.data.size();
  }
  return served;
}

TEST(PackReader, EveryObjectOfRepackedChainsEqualsLibgit2) {
  TestRepo r;
  build_history(r, 60);
  const auto loose = all_objects(r);
  r.git({"repack", "-adf", "--depth=50", "--window=50"});
  ASSERT_GT(deltas_in_packs(r), 50);
  EXPECT_EQ(all_objects(r).size(), loose.size());
  // Everything is packed now: the pack reader serves every object, each equal to the loose one.
  EXPECT_EQ(compare_all(r.dir() / ".git/objects", loose), loose.size());
}

TEST(PackReader, ReferenceDeltasAndSixtyFourBitOffsets) {
  TestRepo r;
  build_history(r, 40);
  const auto expected = all_objects(r);

  // pack-objects without --delta-base-offset names each delta's base by id.
  TestRepo refs(true);
  const fs::path dir = refs.dir() / "objects/pack";
  const std::string listing = r.git({"rev-list", "--objects", "--all"});
  r.git({"pack-objects", "--window=50", "--depth=50", (dir / "pack").string()}, listing);
  const auto idx = [&] {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".idx") return e.path();
    return fs::path();
  }();
  ASSERT_FALSE(idx.empty());
  const std::string verify = refs.git({"verify-pack", "-v", idx.string()});
  ASSERT_NE(verify.find("chain length = 2"), std::string::npos) << "no delta chains to follow";
  EXPECT_EQ(compare_all(refs.dir() / "objects", expected), expected.size());

  // The same pack indexed with every offset past the header in the 64-bit table.
  TestRepo wide(true);
  const fs::path pack_copy = wide.dir() / "objects/pack" / idx.filename().replace_extension(".pack");
  fs::copy_file(fs::path(idx).replace_extension(".pack"), pack_copy);
  wide.git({"index-pack", "--index-version=2,0", pack_copy.string()});
  // Name, CRC and 32-bit offset per object, then 8 bytes per 64-bit offset: every one is there.
  const auto count = expected.size();
  EXPECT_EQ(fs::file_size(fs::path(pack_copy).replace_extension(".idx")), 8 + 1024 + count * 28 + count * 8 + 40);
  EXPECT_EQ(compare_all(wide.dir() / "objects", expected), expected.size());
}

TEST(PackReader, FixedThinPackBesideAnotherPack) {
  TestRepo r;
  build_history(r, 30);
  const auto expected = all_objects(r);
  const std::string old_tip = chomp(r.git({"rev-parse", "HEAD~10"}));

  // A second repository with the older history in one pack, then the rest from a thin pack
  // whose missing bases index-pack appends from the first.
  TestRepo other(true);
  other.git({"fetch", "--no-tags", r.dir().string(), old_tip + ":refs/heads/old"});
  other.git({"repack", "-ad"});
  const std::string thin = r.git({"pack-objects", "--thin", "--stdout", "--revs", "--delta-base-offset"},
                                 "HEAD\n^" + old_tip + "\n");
  other.git({"index-pack", "--fix-thin", "--stdin"}, thin);
  int packs = 0;
  for (const auto& e : fs::directory_iterator(other.dir() / "objects/pack")) packs += e.path().extension() == ".idx";
  ASSERT_EQ(packs, 2);
  EXPECT_EQ(compare_all(other.dir() / "objects", expected), expected.size());
}

// Reads a pack's entries one after the other from its header on, as a reader ahead of a walk
// does, and compares them with the index (`git show-index`: every offset, in order, up to the
// trailer) and with the objects: a whole object's content is the object's, a delta is marked.
// Returns how many entries were deltas.
std::size_t read_in_sequence(TestRepo& r, const fs::path& idx, const std::map<std::string, Stored>& expected) {
  std::map<std::uint64_t, std::string> at;  // offset -> id
  for (const std::string& line : lines(r.git({"show-index"}, [&] {
         std::ifstream in(idx, std::ios::binary);
         return std::string(std::istreambuf_iterator<char>(in), {});
       }()))) {
    std::istringstream fields(line);
    std::uint64_t offset = 0;
    std::string id;
    fields >> offset >> id;
    at[offset] = id;
  }
  auto set = pack::PackSet::of(idx.parent_path().parent_path().string() + "/");
  EXPECT_TRUE(set);
  if (!set) return 0;
  std::shared_ptr<const pack::Pack> pack;
  for (const auto& p : *set->packs())
    if (p->base() + ".idx" == idx.string()) pack = p;
  EXPECT_TRUE(pack) << idx;
  if (!pack) return 0;
  pack::PackReader reader(set);
  std::string data;
  std::size_t deltas = 0;
  std::uint64_t offset = 12;
  for (const auto& [want_offset, id] : at) {
    EXPECT_EQ(offset, want_offset) << id;
    if (offset != want_offset) return deltas;
    pack::PackReader::Entry e;
    EXPECT_TRUE(reader.read_next(pack, offset, SIZE_MAX, e, data)) << id;
    if (e.delta) {
      ++deltas;
    } else {
      const auto& want = expected.at(id);
      EXPECT_EQ(static_cast<git_object_t>(e.kind), want.type) << id;
      EXPECT_TRUE(data == want.data) << id;
    }
    EXPECT_GT(e.next, offset);
    offset = e.next;
  }
  EXPECT_EQ(offset, pack->size() - 20);  // the last entry ends at the trailer
  // An entry larger than the caller takes is refused, not read.
  pack::PackReader::Entry e;
  const auto largest = std::max_element(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return a.second.data.size() < b.second.data.size();
  });
  for (const auto& [o, id] : at)
    if (id == largest->first) EXPECT_FALSE(reader.read_next(pack, o, largest->second.data.size() - 1, e, data));
  return deltas;
}

fs::path only_index(const fs::path& pack_dir) {
  for (const auto& e : fs::directory_iterator(pack_dir))
    if (e.path().extension() == ".idx") return e.path();
  return {};
}

TEST(PackReader, EntriesReadInSequenceFollowTheIndex) {
  TestRepo r;
  build_history(r, 40);
  const auto expected = all_objects(r);
  // Offset deltas in chains.
  r.git({"repack", "-adf", "--depth=50", "--window=50"});
  EXPECT_GT(read_in_sequence(r, only_index(r.dir() / ".git/objects/pack"), expected), 50u);
  // Deltas whose base is named by id.
  TestRepo refs(true);
  const fs::path dir = refs.dir() / "objects/pack";
  r.git({"pack-objects", "--window=50", "--depth=50", (dir / "pack").string()},
        r.git({"rev-list", "--objects", "--all"}));
  EXPECT_GT(read_in_sequence(refs, only_index(dir), expected), 50u);
}

// Damaged files: the reader either reads nothing or the right bytes, whatever the damage.
TEST(PackReader, DamagedPacksAndIndexesNeverReadWrong) {
  TestRepo r;
  build_history(r, 25);
  const auto expected = all_objects(r);
  r.git({"repack", "-adf", "--depth=50"});
  fs::path idx;
  for (const auto& e : fs::directory_iterator(r.dir() / ".git/objects/pack"))
    if (e.path().extension() == ".idx") idx = e.path();
  const fs::path pack_file = fs::path(idx).replace_extension(".pack");
  const std::string idx_bytes = testing::run_command({"cat", idx.string()}).out;
  const std::string pack_bytes = testing::run_command({"cat", pack_file.string()}).out;
  ASSERT_FALSE(idx_bytes.empty());
  ASSERT_FALSE(pack_bytes.empty());

  struct Case {
    const char* what;
    std::string idx, pack;
    bool opens;  // whether the pair is still taken as a pack at all
  };
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x5a);
    return s;
  };
  const std::size_t n = expected.size();
  const std::vector<Case> cases = {
      {"index cut short", idx_bytes.substr(0, idx_bytes.size() / 2), pack_bytes, false},
      {"index of version 3", flip(idx_bytes, 7), pack_bytes, false},
      {"fan-out going down", flip(idx_bytes, 8 + 4 * 200 + 1), pack_bytes, false},
      {"pack cut short", idx_bytes, pack_bytes.substr(0, pack_bytes.size() - 100), false},
      {"pack of another count", idx_bytes, flip(pack_bytes, 11), false},
      {"damaged pack data", idx_bytes, flip(flip(pack_bytes, pack_bytes.size() / 2), pack_bytes.size() / 3), true},
      {"offset past the end", flip(idx_bytes, 8 + 1024 + n * 24 + 4 * (n / 2)), pack_bytes, true},
      {"damaged names", flip(idx_bytes, 8 + 1024 + 20 * (n / 3)), pack_bytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRepo bad(true);
    const fs::path base = bad.dir() / "objects/pack/pack-x";
    {
      std::ofstream(base.string() + ".idx", std::ios::binary) << c.idx;
      std::ofstream(base.string() + ".pack", std::ios::binary) << c.pack;
    }
    EXPECT_EQ(pack::Pack::open(base.string()) != nullptr, c.opens);
    // What is read is right; damage shows as objects not read.
    const std::size_t served = compare_all(bad.dir() / "objects", expected);
    if (c.opens) {
      EXPECT_GT(served, 0u);
      EXPECT_LT(served, n);
    } else {
      EXPECT_EQ(served, 0u);
    }
  }
}

TEST(PackReader, DeltasThatDoNotFitAreRefused) {
  const std::string base = "0123456789";
  std::string out;
  // source size, target size, then "copy 4 bytes from offset 2" and "insert 2 bytes".
  const std::string good = std::string("\x0a\x06\x91\x02\x04\x02xy", 8);
  ASSERT_TRUE(pack::apply_delta(base, good, out));
  EXPECT_EQ(out, "2345xy");
  const struct {
    const char* what;
    std::string delta;
  } bad[] = {
      {"wrong source size", std::string("\x09\x06\x91\x02\x04\x02xy", 8)},
      {"copy beyond the base", std::string("\x0a\x06\x91\x08\x04\x02xy", 8)},
      {"longer than the target", std::string("\x0a\x05\x91\x02\x04\x02xy", 8)},
      {"shorter than the target", std::string("\x0a\x07\x91\x02\x04\x02xy", 8)},
      {"insert past the delta's end", std::string("\x0a\x06\x91\x02\x04\x05xy", 8)},
      {"reserved opcode", std::string("\x0a\x06\x00", 3)},
      {"size cut short", std::string("\x0a\x86", 2)},
  };
  for (const auto& c : bad) EXPECT_FALSE(pack::apply_delta(base, c.delta, out)) << c.what;
}

// A reader opened before git gc replaced the packs keeps reading what it read, and finds objects
// of packs written after it started.
TEST(PackReader, PacksReplacedWhileReading) {
  TestRepo r;
  build_history(r, 10);
  r.git({"repack", "-ad"});
  auto repo = git2::discover(r.dir());
  ASSERT_TRUE(repo.ok());
  git_odb* odb_raw = nullptr;
  ASSERT_EQ(git_repository_odb(&odb_raw, repo->get()), 0);
  git2::OdbPtr odb(odb_raw);
  history::RawReader reader(odb.get(), history::RawReader::packs_of(repo->get()));
  const Oid first = *Oid::parse(r.head());
  history::RawReader::Object o;
  ASSERT_EQ(reader.read(first, o), 0);
  EXPECT_TRUE(o.own);
  const std::string first_text = std::string(o.view());

  build_history(r, 3);
  const Oid second = *Oid::parse(r.head());
  r.git({"gc", "--prune=now", "--quiet"});  // the old pack is deleted, a new one written
  ASSERT_EQ(reader.read(first, o), 0);
  EXPECT_EQ(o.view(), first_text);
  ASSERT_EQ(reader.read(second, o), 0);
  EXPECT_TRUE(o.own) << "the new pack was not found";
  EXPECT_EQ(o.view(), r.git({"cat-file", "commit", second.hex()}));

  // A loose object is read by libgit2.
  r.write("loose.txt", "loose\n");
  const Oid third = *Oid::parse(r.commit("loose"));
  ASSERT_EQ(reader.read(third, o), 0);
  EXPECT_FALSE(o.own);
  EXPECT_EQ(o.view(), r.git({"cat-file", "commit", third.hex()}));
}

// Each row as the list shows it: the commit, its texts and its place in the graph.
std::vector<std::pair<std::string, Row>> rows(const TestRepo& r, const Paths& paths) {
  auto repo = git2::discover(r.dir());
  EXPECT_TRUE(repo.ok());
  auto commits = history::load(repo->get(), 32768, paths);
  EXPECT_TRUE(commits.ok());
  std::vector<std::pair<std::string, Row>> out;
  if (!commits) return out;
  for (const Commit& c : *commits)
    out.emplace_back(c.id.hex() + " " + c.summary.str() + " " + c.author.str() + " " + c.date.str(), c.row);
  return out;
}

TEST(PackReader, HistoryOfAPackedRepositoryIsTheSame) {
  TestRepo r;
  build_history(r, 40);
  r.git({"checkout", "-q", "-b", "side", "HEAD~20"});
  build_history(r, 5);
  r.git({"checkout", "-q", "main"});
  r.git({"merge", "-q", "--no-ff", "-s", "ours", "-m", "merge", "side"});
  const std::vector<Paths> limits = {Paths{}, Paths::from_list({"dir/sub"}), Paths::from_list({"big.txt", "dir/n3.txt"})};
  std::vector<std::vector<std::pair<std::string, Row>>> loose;
  for (const Paths& p : limits) loose.push_back(rows(r, p));
  r.git({"repack", "-adf", "--depth=50"});
  for (std::size_t i = 0; i < limits.size(); ++i) EXPECT_TRUE(rows(r, limits[i]) == loose[i]) << i;
  EXPECT_FALSE(loose[1].empty());
}

}  // namespace
}  // namespace varnel
