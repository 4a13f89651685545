// Names for the rows of a parameterised table, so that each row is a test
// of its own, Instantiation/Fixture.Test/row_name, which CTest lists and
// runs alone (ctest -R 'Urls/.*/row_name'). A row is named after a text
// that describes it: its letters and digits, each run of other bytes one
// '_' ("a, b" is a_b). When that gives no name, or an earlier row's, the
// other bytes are spelt out ("/?" is slash_question, "a+b" a_plus_b); when
// even that is taken, the row's index is added.
#ifndef QELM_TESTS_ROW_NAMES_H
#define QELM_TESTS_ROW_NAMES_H

#include <stddef.h>

#include <set>
#include <string>
#include <vector>

namespace qelm_test {

inline std::string word_for(unsigned char c) {
  static const struct {
    char c;
    const char *word;
  } kWords[] = {{'/', "slash"}, {'?', "question"}, {'#', "hash"},  {'%', "percent"}, {'.', "dot"},
                {' ', "space"}, {':', "colon"},    {'-', "minus"}, {'+', "plus"},    {'\\', "backslash"}};
  for (const auto &w : kWords)
    if (w.c == static_cast<char>(c)) return w.word;
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("x") + kHex[c >> 4] + kHex[c & 15];
}

// The name of `text`; with `spell`, each byte other than a letter or a
// digit is a word of its own.
inline std::string row_name_of(const std::string &text, bool spell = false) {
  constexpr size_t kMaxLength = 60;
  std::string name;
  bool gap = false;
  for (unsigned char c : text) {
    if (name.size() >= kMaxLength) break;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && !spell) {
      gap = true;
      continue;
    }
    if ((gap || !alnum) && !name.empty()) name += '_';
    gap = !alnum;
    name += alnum ? std::string(1, static_cast<char>(c)) : word_for(c);
  }
  return name;
}

// The names of all rows of `rows`, each described by describe(row). Worked
// out once per table: each Describe is a lambda of its own type, so each
// table has its own instance of this function.
template <typename Rows, typename Describe>
const std::vector<std::string> &row_names_of(const Rows &rows, Describe describe) {
  static const std::vector<std::string> names = [&] {
    std::vector<std::string> out;
    std::set<std::string> taken;
    for (const auto &row : rows) {
      const std::string text = describe(row);
      std::string name = row_name_of(text);
      if (name.empty() || taken.count(name)) name = row_name_of(text, true);
      if (name.empty()) name = "empty";
      if (taken.count(name)) name += "_" + std::to_string(out.size());
      taken.insert(name);
      out.push_back(name);
    }
    return out;
  }();
  return names;
}

// A name generator for INSTANTIATE_TEST_SUITE_P over ValuesIn(rows).
template <typename Rows, typename Describe>
auto row_names(const Rows &rows, Describe describe) {
  return [&rows, describe](const auto &info) { return row_names_of(rows, describe)[info.index]; };
}

}  // namespace qelm_test

#endif
