#include "json/line_diff.h"

#include <algorithm>
#include <utility>

namespace json {
namespace {

using Lines = std::vector<std::string_view>;
using Op = LineEdit::Op;

// The lines of `text`, each with its "\n" (a last line without one stays
// without, so that it differs from the same line with one).
Lines LinesWithEnds(std::string_view text) {
  Lines out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t len = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// Myers' greedy forward search over a[ab, ae) and b[bb, be), appended to
// `out` in order; false (and nothing appended) when it needs more than
// kMaxExactEdits edits.
bool MyersMiddle(const Lines& a, size_t ab, size_t ae, const Lines& b, size_t bb, size_t be,
                 std::vector<LineEdit>& out) {
  const long n = static_cast<long>(ae - ab), m = static_cast<long>(be - bb);
  const long max = std::min<long>(n + m, kMaxExactEdits);
  // v[k + max]: the furthest x reached on diagonal k. trace[d] holds the
  // band [-d, d] of v as it stood before step d.
  std::vector<long> v(2 * max + 2, 0);
  std::vector<std::vector<long>> trace;
  long found = -1;
  for (long d = 0; d <= max && found < 0; ++d) {
    trace.emplace_back(v.begin() + (max - d), v.begin() + (max + d + 1));
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[max + k - 1] < v[max + k + 1])) ? v[max + k + 1]
                                                                        : v[max + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[ab + x] == b[bb + y]) ++x, ++y;
      v[max + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;
  std::vector<LineEdit> back;
  long x = n, y = m;
  for (long d = found; d > 0; --d) {
    const std::vector<long>& band = trace[d];  // offsets: band[k + d]
    const auto at = [&](long k) { return band[k + d]; };
    const long k = x - y;
    const long prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    const long prev_x = at(prev_k), prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      --x, --y;
      back.push_back({Op::kKeep, a[ab + x]});
    }
    if (x == prev_x) {
      back.push_back({Op::kAdd, b[bb + --y]});
    } else {
      back.push_back({Op::kRemove, a[ab + --x]});
    }
  }
  while (x > 0 && y > 0) {
    --x, --y;
    back.push_back({Op::kKeep, a[ab + x]});
  }
  out.insert(out.end(), back.rbegin(), back.rend());
  return true;
}

// Within each stretch of changes, removals first.
void RemovalsFirst(std::vector<LineEdit>& edits) {
  auto it = edits.begin();
  while (it != edits.end()) {
    if (it->op == Op::kKeep) {
      ++it;
      continue;
    }
    auto end = std::find_if(it, edits.end(), [](const LineEdit& e) { return e.op == Op::kKeep; });
    std::stable_partition(it, end, [](const LineEdit& e) { return e.op == Op::kRemove; });
    it = end;
  }
}

// "l,n" of a hunk side: `before` lines precede it, `count` are in it.
std::string Range(size_t before, size_t count) {
  if (count == 1) return std::to_string(before + 1);
  return std::to_string(count == 0 ? before : before + 1) + "," + std::to_string(count);
}

void AppendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  if (line.ends_with('\n')) {
    out += line;
  } else {
    out += line;
    out += "\n\\ No newline at end of file\n";
  }
}

}  // namespace

std::vector<LineEdit> DiffLines(const std::vector<std::string_view>& a,
                                const std::vector<std::string_view>& b) {
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<LineEdit> out;
  for (size_t i = 0; i < prefix; ++i) out.push_back({Op::kKeep, a[i]});
  const size_t ae = a.size() - suffix, be = b.size() - suffix;
  if (!MyersMiddle(a, prefix, ae, b, prefix, be, out)) {
    for (size_t i = prefix; i < ae; ++i) out.push_back({Op::kRemove, a[i]});
    for (size_t i = prefix; i < be; ++i) out.push_back({Op::kAdd, b[i]});
  }
  for (size_t i = ae; i < a.size(); ++i) out.push_back({Op::kKeep, a[i]});
  RemovalsFirst(out);
  return out;
}

std::string UnifiedDiff(std::string_view a, std::string_view b, std::string_view a_name,
                        std::string_view b_name, int context) {
  if (a == b) return "";
  const size_t ctx = static_cast<size_t>(std::max(context, 0));
  const Lines al = LinesWithEnds(a), bl = LinesWithEnds(b);
  const std::vector<LineEdit> edits = DiffLines(al, bl);
  // Lines of a and of b before each edit.
  std::vector<std::pair<size_t, size_t>> pos(edits.size() + 1, {0, 0});
  for (size_t i = 0; i < edits.size(); ++i) {
    pos[i + 1] = pos[i];
    if (edits[i].op != Op::kAdd) ++pos[i + 1].first;
    if (edits[i].op != Op::kRemove) ++pos[i + 1].second;
  }
  const auto changed = [&](size_t i) { return edits[i].op != Op::kKeep; };
  std::string out = "--- " + std::string(a_name) + "\n+++ " + std::string(b_name) + "\n";
  size_t i = 0;
  while (i < edits.size()) {
    while (i < edits.size() && !changed(i)) ++i;
    if (i == edits.size()) break;
    const size_t start = i >= ctx ? i - ctx : 0;
    // Extend over changes whose gap of kept lines is at most 2 * ctx.
    size_t last = i;  // the last change of the hunk
    for (size_t j = i + 1; j < edits.size(); ++j) {
      if (!changed(j)) continue;
      if (j - last - 1 > 2 * ctx) break;
      last = j;
    }
    const size_t end = std::min(edits.size(), last + 1 + ctx);
    out += "@@ -" + Range(pos[start].first, pos[end].first - pos[start].first) + " +" +
           Range(pos[start].second, pos[end].second - pos[start].second) + " @@\n";
    for (size_t j = start; j < end; ++j) {
      const char mark = edits[j].op == Op::kKeep ? ' ' : edits[j].op == Op::kRemove ? '-' : '+';
      AppendLine(out, mark, edits[j].line);
    }
    i = end;
  }
  return out;
}

}  // namespace json
