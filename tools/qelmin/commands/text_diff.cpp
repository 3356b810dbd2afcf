// The edit script is the longest common subsequence of the lines, after the common
// head and tail are taken off; the files a dry run compares are small. When the middle
// is too large for the table, it is shown as removed and added whole: still a correct
// diff, only not the shortest.
#include "text_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelvane::qelmin {
namespace {

struct Lines {
  std::vector<std::string_view> lines;
  bool last_has_newline = true;
};

Lines split_lines(std::string_view text) {
  Lines out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.lines.push_back(text);
      out.last_has_newline = false;
      break;
    }
    out.lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct Edit {
  char op;        // ' ', '-' or '+'
  std::size_t a;  // index in before (for ' ' and '-')
  std::size_t b;  // index in after (for ' ' and '+')
};

constexpr std::size_t kMaxCells = 4'000'000;

// The lines as compared: a last line without a line break differs from the same text
// with one (a line never holds '\n', so the mark cannot occur in a line).
std::vector<std::string> keys_of(const Lines& text) {
  std::vector<std::string> keys(text.lines.begin(), text.lines.end());
  if (!text.last_has_newline && !keys.empty()) keys.back() += "\n(no newline)";
  return keys;
}

std::vector<Edit> edit_script(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;

  std::vector<Edit> edits;
  for (std::size_t i = 0; i < head; ++i) edits.push_back({' ', i, i});
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= kMaxCells) {
    // lcs[i][j]: length of the common subsequence of a[head+i..] and b[head+j..].
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
      for (std::size_t j = m; j-- > 0;)
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        edits.push_back({' ', head + i++, head + j++});
      } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
        edits.push_back({'-', head + i++, head + j});
      } else {
        edits.push_back({'+', head + i, head + j++});
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) edits.push_back({'-', head + i, head});
    for (std::size_t j = 0; j < m; ++j) edits.push_back({'+', head + n, head + j});
  }
  for (std::size_t k = 0; k < tail; ++k) edits.push_back({' ', a.size() - tail + k, b.size() - tail + k});
  return edits;
}

// "-start,count" as diff writes it: an empty range names the line before it.
std::string range(std::size_t first, std::size_t count) {
  const std::size_t start = count == 0 ? first : first + 1;
  return count == 1 ? std::to_string(start) : std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::string unified_diff(std::string_view before, std::string_view after, const std::string& before_label,
                         const std::string& after_label, const LineShown& shown, std::size_t context) {
  if (before == after) return "";
  const Lines a = split_lines(before);
  const Lines b = split_lines(after);
  const std::vector<Edit> edits = edit_script(keys_of(a), keys_of(b));

  std::string out = "--- " + before_label + "\n+++ " + after_label + "\n";
  auto line_text = [&](std::string_view line) { return shown ? shown(line) : std::string(line); };

  std::size_t k = 0;
  while (k < edits.size()) {
    // The next change, then its hunk: changes closer than 2 * context lines join it.
    while (k < edits.size() && edits[k].op == ' ') ++k;
    if (k == edits.size()) break;
    const std::size_t first = k >= context ? k - context : 0;
    std::size_t last = k;  // one past the last change of the hunk
    std::size_t scan = k;
    while (scan < edits.size()) {
      if (edits[scan].op != ' ') {
        last = ++scan;
        continue;
      }
      std::size_t run = scan;
      while (run < edits.size() && edits[run].op == ' ') ++run;
      if (run == edits.size() || run - scan > 2 * context) break;
      scan = run;
    }
    const std::size_t end = std::min(edits.size(), last + context);

    std::size_t a_count = 0;
    std::size_t b_count = 0;
    for (std::size_t e = first; e < end; ++e) {
      if (edits[e].op != '+') ++a_count;
      if (edits[e].op != '-') ++b_count;
    }
    out += "@@ -" + range(edits[first].a, a_count) + " +" + range(edits[first].b, b_count) + " @@\n";
    for (std::size_t e = first; e < end; ++e) {
      const Edit& edit = edits[e];
      const bool from_a = edit.op != '+';
      const std::string_view line = from_a ? a.lines[edit.a] : b.lines[edit.b];
      out += edit.op;
      out += line_text(line);
      out += '\n';
      const bool last_of_a = from_a && edit.a + 1 == a.lines.size() && !a.last_has_newline;
      const bool last_of_b = edit.op != '-' && edit.b + 1 == b.lines.size() && !b.last_has_newline;
      if ((edit.op == '-' && last_of_a) || (edit.op == '+' && last_of_b) ||
          (edit.op == ' ' && (last_of_a || last_of_b)))
        out += "\\ No newline at end of file\n";
    }
    k = end;
  }
  return out;
}

}  // namespace kelvane::qelmin
