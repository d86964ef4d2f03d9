// The line diff: exact unified output for the shapes `diff -u` prints
// (a change in the middle, hunks joined and kept apart by their context,
// empty sides, a missing final line end), and over many small generated
// pairs that the edit script rebuilds both texts and is as short as the
// longest common subsequence allows.
#include "json/line_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace json {
namespace {

std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

struct UnifiedCase {
  const char* name;
  std::string a, b;
  int context;
  std::string want;
};

TEST(UnifiedDiff, PrintsWhatDiffUPrints) {
  const std::string ten = Numbered(1, 10);
  const std::string twenty = Numbered(1, 20);
  std::string twenty_two_changes = twenty;
  twenty_two_changes.replace(twenty_two_changes.find("2\n"), 2, "two\n");
  twenty_two_changes.replace(twenty_two_changes.find("\n19\n") + 1, 3, "nineteen\n");
  std::string ten_close_changes = ten;
  ten_close_changes.replace(ten_close_changes.find("3\n"), 2, "three\n");
  ten_close_changes.replace(ten_close_changes.find("\n8\n") + 1, 2, "eight\n");
  const UnifiedCase cases[] = {
      {"equal", ten, ten, 3, ""},
      {"one line changed in the middle", ten, Numbered(1, 4) + "five\n" + Numbered(6, 10), 3,
       "--- a\n+++ b\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"far apart: two hunks", twenty, twenty_two_changes, 3,
       "--- a\n+++ b\n@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n"
       "@@ -16,5 +16,5 @@\n 16\n 17\n 18\n-19\n+nineteen\n 20\n"},
      {"close: one hunk", ten, ten_close_changes, 2,
       "--- a\n+++ b\n@@ -1,10 +1,10 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n 7\n-8\n+eight\n 9\n "
       "10\n"},
      {"created", "", "x: 1\ny: 2\n", 3, "--- a\n+++ b\n@@ -0,0 +1,2 @@\n+x: 1\n+y: 2\n"},
      {"deleted, one line", "x: 1\n", "", 3, "--- a\n+++ b\n@@ -1 +0,0 @@\n-x: 1\n"},
      {"a line inserted", "a\nc\n", "a\nb\nc\n", 0, "--- a\n+++ b\n@@ -1,0 +2 @@\n+b\n"},
      {"no final line end", "a\nb", "a\nb\n", 3,
       "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
  };
  for (const UnifiedCase& c : cases) {
    EXPECT_EQ(UnifiedDiff(c.a, c.b, "a", "b", c.context), c.want) << c.name;
  }
}

// The length of a longest common subsequence, by the quadratic table.
size_t Lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

// What the edit script says each side held.
void Rebuild(const std::vector<LineEdit>& edits, std::vector<std::string_view>& a,
             std::vector<std::string_view>& b) {
  for (const LineEdit& e : edits) {
    if (e.op != LineEdit::Op::kAdd) a.push_back(e.line);
    if (e.op != LineEdit::Op::kRemove) b.push_back(e.line);
  }
}

TEST(DiffLines, ShortestScriptThatRebuildsBothSides) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "d"};
  std::mt19937 rng(24);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string_view> a, b;
    for (size_t i = rng() % 12; i > 0; --i) a.push_back(alphabet[rng() % alphabet.size()]);
    for (size_t i = rng() % 12; i > 0; --i) b.push_back(alphabet[rng() % alphabet.size()]);
    const std::vector<LineEdit> edits = DiffLines(a, b);
    std::vector<std::string_view> got_a, got_b;
    Rebuild(edits, got_a, got_b);
    ASSERT_EQ(got_a, a) << "round " << round;
    ASSERT_EQ(got_b, b) << "round " << round;
    size_t kept = 0;
    for (const LineEdit& e : edits) kept += e.op == LineEdit::Op::kKeep;
    ASSERT_EQ(kept, Lcs(a, b)) << "round " << round;
    // Removals come before additions within a changed stretch.
    for (size_t i = 1; i < edits.size(); ++i) {
      ASSERT_FALSE(edits[i - 1].op == LineEdit::Op::kAdd && edits[i].op == LineEdit::Op::kRemove)
          << "round " << round << " at " << i;
    }
  }
}

// Two texts with nothing in common beyond the bound: all removed, all added,
// and still a script of both.
TEST(DiffLines, PastTheBoundEverythingIsReplaced) {
  std::vector<std::string> storage;
  for (size_t i = 0; i < kMaxExactEdits + 2; ++i) storage.push_back("line " + std::to_string(i));
  std::vector<std::string_view> a = {"same"}, b = {"same"};
  for (size_t i = 0; i < storage.size(); ++i) (i % 2 == 0 ? a : b).push_back(storage[i]);
  a.push_back("end");
  b.push_back("end");
  const std::vector<LineEdit> edits = DiffLines(a, b);
  std::vector<std::string_view> got_a, got_b;
  Rebuild(edits, got_a, got_b);
  EXPECT_EQ(got_a, a);
  EXPECT_EQ(got_b, b);
  ASSERT_EQ(edits.size(), a.size() + b.size() - 2);
  EXPECT_EQ(edits[1].op, LineEdit::Op::kRemove);
  EXPECT_EQ(edits[a.size() - 1].op, LineEdit::Op::kAdd);
}

}  // namespace
}  // namespace json
