#include "base/linediff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kest {

namespace {

using Clock = std::chrono::steady_clock;

// The text cut after each line feed; the last line may lack one.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The working state of one diff: both texts as line numbers, and per line whether
// it is changed. Unchanged lines of the two sides pair up in order.
class Differ {
 public:
  Differ(std::vector<std::int32_t> a, std::vector<std::int32_t> b, Clock::time_point deadline)
      : a_(std::move(a)), b_(std::move(b)), deadline_(deadline) {}

  // Fills deleted (size of a) and inserted (size of b).
  void Run(std::vector<char>& deleted, std::vector<char>& inserted) {
    deleted_.assign(a_.size(), 0);
    inserted_.assign(b_.size(), 0);
    compare(0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size()));
    deleted = std::move(deleted_);
    inserted = std::move(inserted_);
  }

 private:
  struct Range {
    int x0, x1, y0, y1;
  };

  bool timedOut() {
    if (expired_) return true;
    expired_ = Clock::now() >= deadline_;
    return expired_;
  }

  void markAll(const Range& r) {
    for (int i = r.x0; i < r.x1; ++i) deleted_[i] = 1;
    for (int j = r.y0; j < r.y1; ++j) inserted_[j] = 1;
  }

  // Works through the ranges with an explicit stack, so that no input can make the
  // recursion deep.
  void compare(int x0, int x1, int y0, int y1) {
    std::vector<Range> todo{{x0, x1, y0, y1}};
    while (!todo.empty()) {
      Range r = todo.back();
      todo.pop_back();
      while (r.x0 < r.x1 && r.y0 < r.y1 && a_[r.x0] == b_[r.y0]) ++r.x0, ++r.y0;
      while (r.x0 < r.x1 && r.y0 < r.y1 && a_[r.x1 - 1] == b_[r.y1 - 1]) --r.x1, --r.y1;
      if (r.x0 == r.x1 || r.y0 == r.y1 || timedOut()) {
        markAll(r);
        continue;
      }
      int xm = 0, ym = 0;
      if (!middleSnake(r, xm, ym)) {
        markAll(r);
        continue;
      }
      todo.push_back({xm, r.x1, ym, r.y1});
      todo.push_back({r.x0, xm, r.y0, ym});
    }
  }

  // Finds a point (xm, ym) on some shortest edit path through r, searching from both
  // corners at once (Myers 1986, section 4b). False when the budget ran out.
  bool middleSnake(const Range& r, int& xm, int& ym) {
    const int n = r.x1 - r.x0, m = r.y1 - r.y0;
    const int maxD = (n + m + 1) / 2;
    const int off = maxD, len = 2 * maxD + 2;
    fwd_.assign(len, -1);
    bwd_.assign(len, -1);
    fwd_[off + 1] = 0;
    bwd_[off + 1] = 0;
    const int delta = n - m;
    const bool odd = (delta & 1) != 0;
    const std::int32_t* a = a_.data() + r.x0;
    const std::int32_t* b = b_.data() + r.y0;
    // Diagonals that ran off the grid on either side are not searched again.
    int k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    for (int d = 0; d < maxD; ++d) {
      if (timedOut()) return false;
      for (int k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const int i1 = off + k1;
        int x1 = (k1 == -d || (k1 != d && fwd_[i1 - 1] < fwd_[i1 + 1])) ? fwd_[i1 + 1] : fwd_[i1 - 1] + 1;
        int y1 = x1 - k1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) ++x1, ++y1;
        fwd_[i1] = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (odd) {
          const int i2 = off + delta - k1;
          if (i2 >= 0 && i2 < len && bwd_[i2] != -1 && x1 >= n - bwd_[i2]) {
            xm = r.x0 + x1;
            ym = r.y0 + y1;
            return true;
          }
        }
      }
      for (int k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const int i2 = off + k2;
        int x2 = (k2 == -d || (k2 != d && bwd_[i2 - 1] < bwd_[i2 + 1])) ? bwd_[i2 + 1] : bwd_[i2 - 1] + 1;
        int y2 = x2 - k2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) ++x2, ++y2;
        bwd_[i2] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!odd) {
          const int i1 = off + delta - k2;
          if (i1 >= 0 && i1 < len && fwd_[i1] != -1) {
            const int x1 = fwd_[i1];
            const int y1 = off + x1 - i1;
            if (x1 >= n - x2) {
              xm = r.x0 + x1;
              ym = r.y0 + y1;
              return true;
            }
          }
        }
      }
    }
    // Not reached for consistent input: some D <= maxD always meets. Treat it as
    // "no common part" rather than trusting a half-finished search.
    return false;
  }

  std::vector<std::int32_t> a_, b_;
  Clock::time_point deadline_;
  bool expired_ = false;
  std::vector<char> deleted_, inserted_;
  std::vector<int> fwd_, bwd_;  // furthest-reaching x per diagonal, reused across calls
};

// Line texts to small integers: an open-addressing table keyed by a fast hash of
// the bytes. Interning two large files is mostly waiting for memory, so the
// hashes are computed first and each slot is fetched ahead of its turn.
class LineTable {
 public:
  explicit LineTable(std::size_t lines) {
    std::size_t cap = 16;
    while (cap < lines + lines / 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    texts_.reserve(lines);
  }

  // The ids of lines, in order; an id is new when it equals the count so far.
  void internAll(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to,
                 std::vector<std::int32_t>& ids) {
    constexpr std::size_t kAhead = 16;
    std::vector<std::uint64_t> hashes(to - from);
    for (std::size_t k = from; k < to; ++k) hashes[k - from] = hash(lines[k]);
    for (std::size_t k = 0; k < hashes.size(); ++k) {
      if (k + kAhead < hashes.size()) __builtin_prefetch(&slots_[hashes[k + kAhead] & mask_]);
      ids.push_back(intern(lines[from + k], hashes[k]));
    }
  }

 private:
  struct Slot {
    std::uint32_t check = 0;  // high bits of the hash
    std::int32_t id = -1;
  };

  std::int32_t intern(std::string_view line, std::uint64_t h) {
    const auto check = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id < 0) {
        s = {check, static_cast<std::int32_t>(texts_.size())};
        texts_.push_back(line);
        return s.id;
      }
      if (s.check == check && texts_[s.id] == line) return s.id;
    }
  }

  static std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  }

  static std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 0x243F6A8885A308D3ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      h = mix(h, v);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    h = mix(h, tail);
    // The table indexes by the low bits and checks the high ones: spread every
    // bit over both.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;
  std::size_t mask_ = 0;
};

}  // namespace

std::vector<DiffRun> LineDiff(std::string_view oldText, std::string_view newText, std::chrono::nanoseconds budget) {
  std::vector<DiffRun> runs;
  for (const DiffSlice& s : LineDiffSlices(oldText, newText, budget)) runs.push_back({s.op, std::string(s.text)});
  return runs;
}

std::vector<DiffSlice> LineDiffSlices(std::string_view oldText, std::string_view newText,
                                      std::chrono::nanoseconds budget) {
  const Clock::time_point deadline = Clock::now() + budget;
  const std::vector<std::string_view> A = splitLines(oldText), B = splitLines(newText);

  // Common head and tail.
  std::size_t head = 0;
  while (head < A.size() && head < B.size() && A[head] == B[head]) ++head;
  std::size_t tail = 0;
  while (tail < A.size() - head && tail < B.size() - head && A[A.size() - 1 - tail] == B[B.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t aEnd = A.size() - tail, bEnd = B.size() - tail;

  // Intern the middle lines; count where each occurs.
  LineTable table((aEnd - head) + (bEnd - head));
  std::vector<std::int32_t> idA, idB;
  idA.reserve(aEnd - head);
  idB.reserve(bEnd - head);
  table.internAll(A, head, aEnd, idA);
  table.internAll(B, head, bEnd, idB);
  std::int32_t distinct = 0;
  for (std::int32_t id : idA) distinct = std::max(distinct, id + 1);
  for (std::int32_t id : idB) distinct = std::max(distinct, id + 1);
  std::vector<std::int32_t> inA(distinct, 0), inB(distinct, 0);  // occurrences per id
  for (std::int32_t id : idA) ++inA[id];
  for (std::int32_t id : idB) ++inB[id];

  // Set aside the lines only one side has: they are changed whatever the search
  // finds. The rest goes to the search, with a map back to the middle's indices.
  std::vector<char> deleted(idA.size(), 1), inserted(idB.size(), 1);
  std::vector<std::int32_t> keptA, keptB;
  std::vector<std::size_t> posA, posB;
  for (std::size_t i = 0; i < idA.size(); ++i) {
    if (inB[idA[i]] > 0) {
      keptA.push_back(idA[i]);
      posA.push_back(i);
    }
  }
  for (std::size_t j = 0; j < idB.size(); ++j) {
    if (inA[idB[j]] > 0) {
      keptB.push_back(idB[j]);
      posB.push_back(j);
    }
  }
  {
    std::vector<char> delKept, insKept;
    Differ(std::move(keptA), std::move(keptB), deadline).Run(delKept, insKept);
    for (std::size_t i = 0; i < delKept.size(); ++i) deleted[posA[i]] = delKept[i];
    for (std::size_t j = 0; j < insKept.size(); ++j) inserted[posB[j]] = insKept[j];
  }

  // Unchanged lines pair up in order; between two pairs lie the deletions, then
  // the insertions. Consecutive lines of one side are consecutive bytes of its
  // text, so each run is one slice.
  std::vector<DiffSlice> runs;
  auto offsetOf = [](const std::vector<std::string_view>& lines, std::string_view text, std::size_t k) {
    return k < lines.size() ? static_cast<std::size_t>(lines[k].data() - text.data()) : text.size();
  };
  auto emit = [&](DiffOp op, std::size_t from, std::size_t to) {  // line indices of one side
    if (from == to) return;
    const bool fromNew = op == DiffOp::Insert;
    const auto& lines = fromNew ? B : A;
    const std::string_view text = fromNew ? newText : oldText;
    const std::size_t b0 = offsetOf(lines, text, from), b1 = offsetOf(lines, text, to);
    if (!runs.empty() && runs.back().op == op) {
      // Only ever the same side, and adjacent: widen the slice.
      runs.back().text = std::string_view(runs.back().text.data(), runs.back().text.size() + (b1 - b0));
    } else {
      runs.push_back({op, text.substr(b0, b1 - b0)});
    }
  };
  emit(DiffOp::Equal, 0, head);
  std::size_t i = 0, j = 0;
  while (i < idA.size() || j < idB.size()) {
    const std::size_t i0 = i, j0 = j;
    while (i < idA.size() && j < idB.size() && !deleted[i] && !inserted[j]) ++i, ++j;
    emit(DiffOp::Equal, head + i0, head + i);
    const std::size_t d0 = i, n0 = j;
    while (i < idA.size() && deleted[i]) ++i;
    while (j < idB.size() && inserted[j]) ++j;
    if (i == i0 && j == j0) {
      // One side ran out of unchanged lines before the other: cannot happen when
      // the marks pair up, but never loop or drop text if they did not.
      i = idA.size();
      j = idB.size();
    }
    emit(DiffOp::Delete, head + d0, head + i);
    emit(DiffOp::Insert, head + n0, head + j);
  }
  emit(DiffOp::Equal, aEnd, A.size());
  return runs;
}

}  // namespace kest
