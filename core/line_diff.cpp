#include "core/line_diff.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// The diff has three stages, each chosen so that the output is exactly what git prints:
//  1. the histogram algorithm marks lines changed or kept, region by region; a region whose only
//     common lines are very frequent is handed to the classic divide-and-conquer diff instead;
//  2. every group of changed lines is slid up and down as far as equal lines allow, merged with
//     neighbours it touches, and then placed where it lines up with the other side's changes or,
//     failing that, where the indent heuristic rates the two boundaries best;
//  3. the resulting changes are joined into unified hunks.
// Lines are compared through interned class numbers; only equality matters to any stage.

namespace varnel::line_diff {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0x100000001B3ull);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return h;
}

// One class number per distinct line content, shared by both sides.
struct Interned {
  std::vector<std::uint32_t> a, b;
  std::uint32_t classes = 0;
};

Interned intern(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines) {
  const std::size_t total = old_lines.size() + new_lines.size();
  std::size_t cap = 16;
  while (cap < total * 2) cap <<= 1;
  struct Slot {
    std::uint64_t hash;
    std::uint32_t cls;
  };
  std::vector<Slot> table(cap, Slot{0, kNone});
  std::vector<std::string_view> reps;
  reps.reserve(total);
  const std::size_t mask = cap - 1;
  auto id = [&](std::string_view s) {
    const std::uint64_t h = hash_bytes(s);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = table[i];
      if (slot.cls == kNone) {
        slot = Slot{h, static_cast<std::uint32_t>(reps.size())};
        reps.push_back(s);
        return slot.cls;
      }
      if (slot.hash == h && reps[slot.cls] == s) return slot.cls;
    }
  };
  Interned out;
  out.a.reserve(old_lines.size());
  out.b.reserve(new_lines.size());
  for (auto s : old_lines) out.a.push_back(id(s));
  for (auto s : new_lines) out.b.push_back(id(s));
  out.classes = static_cast<std::uint32_t>(reps.size());
  return out;
}

// Changed marks with a zero sentinel on either side, so that scans can run off both ends.
class Flags {
 public:
  explicit Flags(std::size_t n) : buf_(n + 2, 0), n_(static_cast<long>(n)) {}
  std::uint8_t* data() { return buf_.data() + 1; }
  long size() const { return n_; }
  std::vector<std::uint8_t> take() {
    return std::vector<std::uint8_t>(buf_.begin() + 1, buf_.begin() + 1 + n_);
  }

 private:
  std::vector<std::uint8_t> buf_;
  long n_;
};

// r = 2^k with about sqrt(n) significance; git's cheap square root.
long bogosqrt(long n) {
  long r = 1;
  for (; n > 0; n >>= 2) r <<= 1;
  return r;
}

// ---------------------------------------------------------------------------------------------
// The classic diff, used on histogram regions whose common lines are all too frequent. It works
// like a small diff of its own: trim equal ends, drop lines that cannot match, then the
// bidirectional middle-snake search with git's cost limits.

class Classic {
 public:
  explicit Classic(std::uint32_t classes) : count_x_(classes, 0), count_y_(classes, 0) {}

  void run(const std::uint32_t* x, long n1, std::uint8_t* chg1, const std::uint32_t* y, long n2,
           std::uint8_t* chg2) {
    long p = 0;
    long lim = std::min(n1, n2);
    while (p < lim && x[p] == y[p]) ++p;
    long s = 0;
    lim -= p;
    while (s < lim && x[n1 - 1 - s] == y[n2 - 1 - s]) ++s;
    const long end1 = n1 - s, end2 = n2 - s;  // exclusive ends of the middle

    for (long i = 0; i < n1; ++i) ++count_x_[x[i]];
    for (long j = 0; j < n2; ++j) ++count_y_[y[j]];
    dis1_.assign(static_cast<std::size_t>(n1), 0);
    dis2_.assign(static_cast<std::size_t>(n2), 0);
    const long lim1 = std::min<long>(bogosqrt(n1), 1024);
    const long lim2 = std::min<long>(bogosqrt(n2), 1024);
    for (long i = p; i < end1; ++i) {
      const long nm = count_y_[x[i]];
      dis1_[i] = nm == 0 ? 0 : nm >= lim1 ? 2 : 1;
    }
    for (long j = p; j < end2; ++j) {
      const long nm = count_x_[y[j]];
      dis2_[j] = nm == 0 ? 0 : nm >= lim2 ? 2 : 1;
    }
    for (long i = 0; i < n1; ++i) count_x_[x[i]] = 0;
    for (long j = 0; j < n2; ++j) count_y_[y[j]] = 0;

    ha1_.clear();
    ha2_.clear();
    index1_.clear();
    index2_.clear();
    for (long i = p; i < end1; ++i) {
      if (dis1_[i] == 1 || (dis1_[i] == 2 && !discardable(dis1_, i, p, end1 - 1))) {
        index1_.push_back(i);
        ha1_.push_back(x[i]);
      } else {
        chg1[i] = 1;
      }
    }
    for (long j = p; j < end2; ++j) {
      if (dis2_[j] == 1 || (dis2_[j] == 2 && !discardable(dis2_, j, p, end2 - 1))) {
        index2_.push_back(j);
        ha2_.push_back(y[j]);
      } else {
        chg2[j] = 1;
      }
    }

    chg1_ = chg1;
    chg2_ = chg2;
    const long nn1 = static_cast<long>(ha1_.size()), nn2 = static_cast<long>(ha2_.size());
    const long ndiags = nn1 + nn2 + 3;
    kv_.assign(static_cast<std::size_t>(2 * ndiags + 2), 0);
    kvdf_ = kv_.data() + nn2 + 1;
    kvdb_ = kv_.data() + ndiags + nn2 + 1;
    max_cost_ = std::max<long>(bogosqrt(ndiags), 256);
    compare(0, nn1, 0, nn2, false);
  }

 private:
  static constexpr long kSnake = 20;
  static constexpr long kHeuristicMinCost = 256;
  static constexpr long kHeuristicFactor = 4;

  // A frequent line is dropped when it sits in a run made mostly of lines without any match.
  static bool discardable(const std::vector<std::uint8_t>& dis, long i, long s, long e) {
    if (i - s > 100) s = i - 100;
    if (e - i > 100) e = i + 100;
    long none_before = 0, many_before = 1;
    for (long r = 1; i - r >= s; ++r) {
      if (dis[i - r] == 0) ++none_before;
      else if (dis[i - r] == 2) ++many_before;
      else break;
    }
    if (none_before == 0) return false;
    long none_after = 0, many_after = 1;
    for (long r = 1; i + r <= e; ++r) {
      if (dis[i + r] == 0) ++none_after;
      else if (dis[i + r] == 2) ++many_after;
      else break;
    }
    if (none_after == 0) return false;
    const long none = none_before + none_after, many = many_before + many_after;
    return many * 4 < many + none;
  }

  struct Split {
    long i1 = 0, i2 = 0;
    bool min_lo = false, min_hi = false;
  };

  void compare(long off1, long lim1, long off2, long lim2, bool need_min) {
    const std::uint32_t* h1 = ha1_.data();
    const std::uint32_t* h2 = ha2_.data();
    while (off1 < lim1 && off2 < lim2 && h1[off1] == h2[off2]) ++off1, ++off2;
    while (off1 < lim1 && off2 < lim2 && h1[lim1 - 1] == h2[lim2 - 1]) --lim1, --lim2;
    if (off1 == lim1) {
      for (; off2 < lim2; ++off2) chg2_[index2_[off2]] = 1;
    } else if (off2 == lim2) {
      for (; off1 < lim1; ++off1) chg1_[index1_[off1]] = 1;
    } else {
      const Split sp = split(off1, lim1, off2, lim2, need_min);
      compare(off1, sp.i1, off2, sp.i2, sp.min_lo);
      compare(sp.i1, lim1, sp.i2, lim2, sp.min_hi);
    }
  }

  Split split(long off1, long lim1, long off2, long lim2, bool need_min) {
    const std::uint32_t* h1 = ha1_.data();
    const std::uint32_t* h2 = ha2_.data();
    long* kf = kvdf_;
    long* kb = kvdb_;
    const long dmin = off1 - lim2, dmax = lim1 - off2;
    const long fmid = off1 - off2, bmid = lim1 - lim2;
    const bool odd = ((fmid - bmid) & 1) != 0;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    kf[fmid] = off1;
    kb[bmid] = lim1;
    Split sp;
    for (long ec = 1;; ++ec) {
      bool got_snake = false;
      if (fmin > dmin) kf[--fmin - 1] = -1;
      else ++fmin;
      if (fmax < dmax) kf[++fmax + 1] = -1;
      else --fmax;
      for (long d = fmax; d >= fmin; d -= 2) {
        long i1 = kf[d - 1] >= kf[d + 1] ? kf[d - 1] + 1 : kf[d + 1];
        const long prev = i1;
        long i2 = i1 - d;
        while (i1 < lim1 && i2 < lim2 && h1[i1] == h2[i2]) ++i1, ++i2;
        if (i1 - prev > kSnake) got_snake = true;
        kf[d] = i1;
        if (odd && bmin <= d && d <= bmax && kb[d] <= i1) {
          sp.i1 = i1;
          sp.i2 = i2;
          sp.min_lo = sp.min_hi = true;
          return sp;
        }
      }
      constexpr long kFar = std::numeric_limits<long>::max() / 4;
      if (bmin > dmin) kb[--bmin - 1] = kFar;
      else ++bmin;
      if (bmax < dmax) kb[++bmax + 1] = kFar;
      else --bmax;
      for (long d = bmax; d >= bmin; d -= 2) {
        long i1 = kb[d - 1] < kb[d + 1] ? kb[d - 1] : kb[d + 1] - 1;
        const long prev = i1;
        long i2 = i1 - d;
        while (i1 > off1 && i2 > off2 && h1[i1 - 1] == h2[i2 - 1]) --i1, --i2;
        if (prev - i1 > kSnake) got_snake = true;
        kb[d] = i1;
        if (!odd && fmin <= d && d <= fmax && i1 <= kf[d]) {
          sp.i1 = i1;
          sp.i2 = i2;
          sp.min_lo = sp.min_hi = true;
          return sp;
        }
      }
      if (need_min) continue;

      // A long diagonal far from both corners: take it rather than searching on.
      if (got_snake && ec > kHeuristicMinCost) {
        long best = 0;
        for (long d = fmax; d >= fmin; d -= 2) {
          const long dd = d > fmid ? d - fmid : fmid - d;
          const long i1 = kf[d], i2 = i1 - d;
          const long v = (i1 - off1) + (i2 - off2) - dd;
          if (v > kHeuristicFactor * ec && v > best && off1 + kSnake <= i1 && i1 < lim1 && off2 + kSnake <= i2 &&
              i2 < lim2) {
            for (long k = 1; h1[i1 - k] == h2[i2 - k]; ++k) {
              if (k == kSnake) {
                best = v;
                sp.i1 = i1;
                sp.i2 = i2;
                break;
              }
            }
          }
        }
        if (best > 0) {
          sp.min_lo = true;
          sp.min_hi = false;
          return sp;
        }
        for (long d = bmax; d >= bmin; d -= 2) {
          const long dd = d > bmid ? d - bmid : bmid - d;
          const long i1 = kb[d], i2 = i1 - d;
          const long v = (lim1 - i1) + (lim2 - i2) - dd;
          if (v > kHeuristicFactor * ec && v > best && off1 < i1 && i1 <= lim1 - kSnake && off2 < i2 &&
              i2 <= lim2 - kSnake) {
            for (long k = 0; h1[i1 + k] == h2[i2 + k]; ++k) {
              if (k == kSnake - 1) {
                best = v;
                sp.i1 = i1;
                sp.i2 = i2;
                break;
              }
            }
          }
        }
        if (best > 0) {
          sp.min_lo = false;
          sp.min_hi = true;
          return sp;
        }
      }

      // Too expensive: cut at the furthest point reached from either end.
      if (ec >= max_cost_) {
        long fbest = -1, fbest1 = -1;
        for (long d = fmax; d >= fmin; d -= 2) {
          long i1 = std::min(kf[d], lim1);
          long i2 = i1 - d;
          if (lim2 < i2) i1 = lim2 + d, i2 = lim2;
          if (fbest < i1 + i2) {
            fbest = i1 + i2;
            fbest1 = i1;
          }
        }
        long bbest = kFar, bbest1 = kFar;
        for (long d = bmax; d >= bmin; d -= 2) {
          long i1 = std::max(off1, kb[d]);
          long i2 = i1 - d;
          if (i2 < off2) i1 = off2 + d, i2 = off2;
          if (i1 + i2 < bbest) {
            bbest = i1 + i2;
            bbest1 = i1;
          }
        }
        if ((lim1 + lim2) - bbest < fbest - (off1 + off2)) {
          sp.i1 = fbest1;
          sp.i2 = fbest - fbest1;
          sp.min_lo = true;
          sp.min_hi = false;
        } else {
          sp.i1 = bbest1;
          sp.i2 = bbest - bbest1;
          sp.min_lo = false;
          sp.min_hi = true;
        }
        return sp;
      }
    }
  }

  std::vector<std::uint32_t> count_x_, count_y_;
  std::vector<std::uint8_t> dis1_, dis2_;
  std::vector<std::uint32_t> ha1_, ha2_;
  std::vector<long> index1_, index2_;
  std::vector<long> kv_;
  long* kvdf_ = nullptr;
  long* kvdb_ = nullptr;
  long max_cost_ = 256;
  std::uint8_t* chg1_ = nullptr;
  std::uint8_t* chg2_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The histogram diff: in each region, the run of equal lines whose rarest line is rarest in the
// old part (ties: the longer run, then the first found) anchors the split.

class Histogram {
 public:
  Histogram(const Interned& in, std::uint8_t* chg_a, std::uint8_t* chg_b)
      : a_(in.a.data()),
        b_(in.b.data()),
        chg_a_(chg_a),
        chg_b_(chg_b),
        count_(in.classes, 0),
        first_(in.classes, kNone),
        next_(in.a.size(), kNone),
        classic_(in.classes) {}

  void run(std::uint32_t na, std::uint32_t nb) {
    std::vector<Region> todo{Region{0, na, 0, nb}};
    while (!todo.empty()) {
      const Region r = todo.back();
      todo.pop_back();
      if (r.a0 == r.a1) {
        std::fill(chg_b_ + r.b0, chg_b_ + r.b1, 1);
        continue;
      }
      if (r.b0 == r.b1) {
        std::fill(chg_a_ + r.a0, chg_a_ + r.a1, 1);
        continue;
      }
      Region run;
      switch (find_run(r, run)) {
        case Outcome::Split:
          todo.push_back(Region{run.a1, r.a1, run.b1, r.b1});
          todo.push_back(Region{r.a0, run.a0, r.b0, run.b0});
          break;
        case Outcome::Fallback:
          classic_.run(a_ + r.a0, r.a1 - r.a0, chg_a_ + r.a0, b_ + r.b0, r.b1 - r.b0, chg_b_ + r.b0);
          break;
        case Outcome::Disjoint:
          std::fill(chg_a_ + r.a0, chg_a_ + r.a1, 1);
          std::fill(chg_b_ + r.b0, chg_b_ + r.b1, 1);
          break;
      }
    }
  }

 private:
  // [a0, a1) of the old side against [b0, b1) of the new side.
  struct Region {
    std::uint32_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  };
  enum class Outcome { Split, Fallback, Disjoint };
  static constexpr std::uint32_t kMaxChain = 64;

  // Sets `best` to the anchor run (a0..a1 and b0..b1 as exclusive ends) when one is found.
  Outcome find_run(const Region& r, Region& best) {
    for (std::uint32_t i = r.a1; i-- > r.a0;) {
      const std::uint32_t c = a_[i];
      next_[i] = first_[c];
      first_[c] = i;
      ++count_[c];
    }
    std::uint32_t best_count = kMaxChain + 1;
    std::uint32_t best_len = 1;  // a run must beat this length to win on length alone
    bool found = false, has_common = false;
    for (std::uint32_t b = r.b0; b < r.b1;) {
      std::uint32_t next = b + 1;
      const std::uint32_t c = b_[b];
      if (count_[c] != 0) {
        has_common = true;
        if (count_[c] <= best_count) {
          for (std::uint32_t p = first_[c];;) {
            std::uint32_t as = p, bs = b, ae = p, be = b;
            std::uint32_t rc = count_[c];
            while (as > r.a0 && bs > r.b0 && a_[as - 1] == b_[bs - 1]) {
              --as, --bs;
              if (rc > 1) rc = std::min(rc, count_[a_[as]]);
            }
            while (ae + 1 < r.a1 && be + 1 < r.b1 && a_[ae + 1] == b_[be + 1]) {
              ++ae, ++be;
              if (rc > 1) rc = std::min(rc, count_[a_[ae]]);
            }
            if (next <= be) next = be + 1;
            if (best_len < ae - as + 1 || rc < best_count) {
              best = Region{as, ae + 1, bs, be + 1};
              best_len = ae - as + 1;
              best_count = rc;
              found = true;
            }
            std::uint32_t np = next_[p];
            while (np != kNone && np <= ae) np = next_[np];
            if (np == kNone) break;
            p = np;
          }
        }
      }
      b = next;
    }
    for (std::uint32_t i = r.a0; i < r.a1; ++i) {
      count_[a_[i]] = 0;
      first_[a_[i]] = kNone;
    }
    if (has_common && best_count > kMaxChain) return Outcome::Fallback;
    return found ? Outcome::Split : Outcome::Disjoint;
  }

  const std::uint32_t* a_;
  const std::uint32_t* b_;
  std::uint8_t* chg_a_;
  std::uint8_t* chg_b_;
  std::vector<std::uint32_t> count_;
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> next_;
  Classic classic_;
};

// ---------------------------------------------------------------------------------------------
// Compaction of change groups, with the indent heuristic.

struct File {
  const std::uint32_t* cls;
  const std::string_view* recs;
  long n;
  std::uint8_t* chg;
};

struct Group {
  long start = 0, end = 0;
};

void group_init(const File& f, Group& g) {
  g.start = g.end = 0;
  while (f.chg[g.end]) ++g.end;
}

bool group_next(const File& f, Group& g) {
  if (g.end == f.n) return false;
  g.start = g.end + 1;
  for (g.end = g.start; f.chg[g.end]; ++g.end) {
  }
  return true;
}

bool group_previous(const File& f, Group& g) {
  if (g.start == 0) return false;
  g.end = g.start - 1;
  for (g.start = g.end; f.chg[g.start - 1]; --g.start) {
  }
  return true;
}

bool slide_down(const File& f, Group& g) {
  if (g.end < f.n && f.cls[g.start] == f.cls[g.end]) {
    f.chg[g.start++] = 0;
    f.chg[g.end++] = 1;
    while (f.chg[g.end]) ++g.end;
    return true;
  }
  return false;
}

bool slide_up(const File& f, Group& g) {
  if (g.start > 0 && f.cls[g.start - 1] == f.cls[g.end - 1]) {
    f.chg[--g.start] = 1;
    f.chg[--g.end] = 0;
    while (f.chg[g.start - 1]) --g.start;
    return true;
  }
  return false;
}

// The indent heuristic's limits and weights are git's own (xdiff/xdiffi.c), which were tuned by
// hand-rating where people expect a slid block of changes to start and end over a corpus of real
// diffs. They are kept identical because every hunk must match `git diff` byte for byte; the names
// follow git's so that a reader can hold the two side by side.

// Indents and blank runs are counted only this far: beyond, the lines weigh the same.
constexpr int kMaxIndent = 200;
constexpr int kMaxBlanks = 20;
// A group is slid at most this many lines by the heuristic; longer slides keep the histogram's place.
constexpr long kIndentHeuristicMaxSliding = 100;

constexpr int kStartOfFilePenalty = 1;     // a split at the very top of the file
constexpr int kEndOfFilePenalty = 21;      // a split at the very end of the file
constexpr int kTotalBlankWeight = -30;     // per blank line around the split: blanks are good places
constexpr int kPostBlankWeight = 6;        // ...but blanks after the split are less good than before
constexpr int kRelativeIndentPenalty = -4;             // the line after the split is indented deeper
constexpr int kRelativeIndentWithBlankPenalty = 10;    // ...with blank lines between
constexpr int kRelativeOutdentPenalty = 24;            // outdented, and the next line goes deeper again
constexpr int kRelativeOutdentWithBlankPenalty = 17;   // ...with blank lines between
constexpr int kRelativeDedentPenalty = 23;             // outdented, ending a block
constexpr int kRelativeDedentWithBlankPenalty = 17;    // ...with blank lines between
// How much one column of effective indent weighs against the penalties when two splits compete.
constexpr int kIndentWeight = 60;

// The two sides' change groups move in lock step while a group slides; if they ever fall out of
// step, the hunks would silently be wrong. Like git's BUG(), stop at once with the reason.
void must(bool held, const char* what) {
  if (!held) {
    std::fprintf(stderr, "line diff: %s\n", what);
    std::abort();
  }
}

// Columns of leading white space (tabs to multiples of 8), or -1 for a blank line. Only space,
// tab, CR and LF count as white space.
int indent_of(std::string_view line) {
  int ret = 0;
  for (char c : line) {
    if (c == ' ') ret += 1;
    else if (c == '\t') ret += 8 - ret % 8;
    else if (c != '\r' && c != '\n') return ret;
    if (ret >= kMaxIndent) return kMaxIndent;
  }
  return -1;
}

struct Measure {
  bool end_of_file = false;
  int indent = -1;
  int pre_blank = 0, pre_indent = -1;
  int post_blank = 0, post_indent = -1;
};

Measure measure_split(const File& f, long split) {
  Measure m;
  if (split >= f.n) {
    m.end_of_file = true;
    m.indent = -1;
  } else {
    m.indent = indent_of(f.recs[split]);
  }
  for (long i = split - 1; i >= 0; --i) {
    m.pre_indent = indent_of(f.recs[i]);
    if (m.pre_indent != -1) break;
    if (++m.pre_blank == kMaxBlanks) {
      m.pre_indent = 0;
      break;
    }
  }
  for (long i = split + 1; i < f.n; ++i) {
    m.post_indent = indent_of(f.recs[i]);
    if (m.post_indent != -1) break;
    if (++m.post_blank == kMaxBlanks) {
      m.post_indent = 0;
      break;
    }
  }
  return m;
}

struct Score {
  int effective_indent = 0;
  int penalty = 0;
};

void add_split(const Measure& m, Score& s) {
  if (m.pre_indent == -1 && m.pre_blank == 0) s.penalty += kStartOfFilePenalty;
  if (m.end_of_file) s.penalty += kEndOfFilePenalty;
  const int post_blank = m.indent == -1 ? 1 + m.post_blank : 0;
  const int total_blank = m.pre_blank + post_blank;
  s.penalty += kTotalBlankWeight * total_blank;
  s.penalty += kPostBlankWeight * post_blank;
  const int indent = m.indent != -1 ? m.indent : m.post_indent;
  const bool any_blanks = total_blank != 0;
  s.effective_indent += indent;
  if (indent == -1 || m.pre_indent == -1) return;
  if (indent > m.pre_indent) {
    s.penalty += any_blanks ? kRelativeIndentWithBlankPenalty : kRelativeIndentPenalty;
  } else if (indent < m.pre_indent) {
    if (m.post_indent != -1 && m.post_indent > indent) {
      s.penalty += any_blanks ? kRelativeOutdentWithBlankPenalty : kRelativeOutdentPenalty;
    } else {
      s.penalty += any_blanks ? kRelativeDedentWithBlankPenalty : kRelativeDedentPenalty;
    }
  }
}

int score_cmp(const Score& a, const Score& b) {
  const int cmp = (a.effective_indent > b.effective_indent) - (a.effective_indent < b.effective_indent);
  return kIndentWeight * cmp + (a.penalty - b.penalty);
}

void compact(const File& f, const File& o) {
  Group g, go;
  group_init(f, g);
  group_init(o, go);
  for (;;) {
    if (g.end != g.start) {
      long size = 0, earliest_end = 0, end_matching_other = -1;
      do {
        size = g.end - g.start;
        end_matching_other = -1;
        while (slide_up(f, g)) must(group_previous(o, go), "group sync broken sliding up");
        earliest_end = g.end;
        if (go.end > go.start) end_matching_other = g.end;
        while (slide_down(f, g)) {
          must(group_next(o, go), "group sync broken sliding down");
          if (go.end > go.start) end_matching_other = g.end;
        }
      } while (size != g.end - g.start);

      if (g.end == earliest_end) {
        // The group cannot move.
      } else if (end_matching_other != -1) {
        // Line the group up with the last changes of the other side that it can meet.
        while (go.end == go.start) {
          must(slide_up(f, g), "match disappeared");
          must(group_previous(o, go), "group sync broken sliding to match");
        }
      } else {
        long shift = earliest_end;
        if (g.end - size - 1 > shift) shift = g.end - size - 1;
        if (g.end - kIndentHeuristicMaxSliding > shift) shift = g.end - kIndentHeuristicMaxSliding;
        long best_shift = -1;
        Score best;
        for (; shift <= g.end; ++shift) {
          Score score;
          add_split(measure_split(f, shift), score);
          add_split(measure_split(f, shift - size), score);
          if (best_shift == -1 || score_cmp(score, best) <= 0) {
            best = score;
            best_shift = shift;
          }
        }
        while (g.end > best_shift) {
          must(slide_up(f, g), "best shift unreached");
          must(group_previous(o, go), "group sync broken sliding to blank line");
        }
      }
    }
    if (!group_next(f, g)) break;
    must(group_next(o, go), "group sync broken moving to next group");
  }
  must(!group_next(o, go), "group sync broken at end of file");
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view data) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const void* nl = std::memchr(data.data() + pos, '\n', data.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : data.size();
    lines.push_back(data.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

Marks mark(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines) {
  const Interned in = intern(old_lines, new_lines);
  Flags fa(old_lines.size()), fb(new_lines.size());
  {
    Histogram h(in, fa.data(), fb.data());
    h.run(static_cast<std::uint32_t>(old_lines.size()), static_cast<std::uint32_t>(new_lines.size()));
  }
  const File a{in.a.data(), old_lines.data(), fa.size(), fa.data()};
  const File b{in.b.data(), new_lines.data(), fb.size(), fb.data()};
  compact(a, b);
  compact(b, a);
  return Marks{fa.take(), fb.take()};
}

std::vector<Edit> edits(const Marks& marks) {
  std::vector<Edit> out;
  const auto& c1 = marks.old_changed;
  const auto& c2 = marks.new_changed;
  const std::size_t n1 = c1.size(), n2 = c2.size();
  std::size_t i = 0, j = 0;
  while (i < n1 || j < n2) {
    const bool ch1 = i < n1 && c1[i];
    const bool ch2 = j < n2 && c2[j];
    if (ch1 || ch2) {
      Edit c{i, 0, j, 0};
      while (i < n1 && c1[i]) ++i;
      while (j < n2 && c2[j]) ++j;
      c.old_count = i - c.old_start;
      c.new_count = j - c.new_start;
      out.push_back(c);
    } else {
      ++i;
      ++j;
    }
  }
  return out;
}

std::vector<RawHunk> hunks(const std::vector<std::string_view>& old_lines,
                           const std::vector<std::string_view>& new_lines, const std::vector<Edit>& chs,
                           std::size_t context) {
  std::vector<RawHunk> out;
  const std::size_t n1 = old_lines.size(), n2 = new_lines.size();
  for (std::size_t k = 0; k < chs.size();) {
    std::size_t last = k;
    while (last + 1 < chs.size() &&
           chs[last + 1].old_start - (chs[last].old_start + chs[last].old_count) <= 2 * context)
      ++last;
    const Edit& first = chs[k];
    const Edit& end = chs[last];
    const std::size_t s1 = first.old_start > context ? first.old_start - context : 0;
    const std::size_t s2 = first.new_start > context ? first.new_start - context : 0;
    const std::size_t end1 = end.old_start + end.old_count, end2 = end.new_start + end.new_count;
    const std::size_t tail = std::min({context, n1 - end1, n2 - end2});
    RawHunk h;
    h.old_start = s1;
    h.new_start = s2;
    h.old_count = end1 + tail - s1;
    h.new_count = end2 + tail - s2;
    std::size_t at2 = s2;  // next unprinted new line
    for (std::size_t c = k; c <= last; ++c) {
      for (; at2 < chs[c].new_start; ++at2) h.lines.push_back({LineKind::Context, new_lines[at2]});
      for (std::size_t i = 0; i < chs[c].old_count; ++i)
        h.lines.push_back({LineKind::Removed, old_lines[chs[c].old_start + i]});
      for (std::size_t i = 0; i < chs[c].new_count; ++i)
        h.lines.push_back({LineKind::Added, new_lines[chs[c].new_start + i]});
      at2 = chs[c].new_start + chs[c].new_count;
    }
    for (; at2 < end2 + tail; ++at2) h.lines.push_back({LineKind::Context, new_lines[at2]});
    out.push_back(std::move(h));
    k = last + 1;
  }
  return out;
}

std::vector<RawHunk> unified(std::string_view old_data, std::string_view new_data) {
  if (old_data == new_data) return {};
  const auto a = split_lines(old_data);
  const auto b = split_lines(new_data);
  return hunks(a, b, edits(mark(a, b)), 3);
}

}  // namespace varnel::line_diff
