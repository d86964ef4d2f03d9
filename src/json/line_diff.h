// A line diff of two texts and its unified form, as `diff -u` prints it.
// The preview shows what a run would change in an object as the unified
// diff of the object's YAML before and after; the texts are small (an
// object is seldom more than a few hundred lines), but a ConfigMap may hold
// a large file with a one-line change, so the diff is Myers' O((N+M)D)
// algorithm over the lines between the common prefix and suffix, not a
// quadratic table.
#ifndef QUILLON_JSON_LINE_DIFF_H_
#define QUILLON_JSON_LINE_DIFF_H_

#include <string>
#include <string_view>
#include <vector>

namespace json {

// One step of an edit script: a line kept, removed from the old text, or
// added from the new one.
struct LineEdit {
  enum class Op { kKeep, kRemove, kAdd };
  Op op;
  std::string_view line;  // points into the diffed lines' text
};

// An edit script from `a` to `b`, removals before additions within each
// changed stretch. It is a shortest one unless the stretch between the
// common first and last lines needs more than kMaxExactEdits edits; such a
// stretch (two largely different texts) is given as all of it removed and
// all of it added, so that time and memory stay bounded.
inline constexpr size_t kMaxExactEdits = 1000;
std::vector<LineEdit> DiffLines(const std::vector<std::string_view>& a,
                                const std::vector<std::string_view>& b);

// The unified diff of `a` and `b` with `context` lines around each change,
// headed "--- <a_name>" and "+++ <b_name>"; empty when the texts are equal.
// Hunk ranges follow GNU diff: "@@ -l,n +l,n @@", ",n" left out when n is
// 1, and an empty side given as the line before it with ",0". A last line
// without a line end is followed by "\ No newline at end of file".
std::string UnifiedDiff(std::string_view a, std::string_view b, std::string_view a_name,
                        std::string_view b_name, int context = 3);

}  // namespace json

#endif  // QUILLON_JSON_LINE_DIFF_H_
