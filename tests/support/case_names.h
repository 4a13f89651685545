// The name of a row of a parameterised test, made of the words of its
// description: letters and digits, '_' between (GoogleTest accepts no
// other characters), so that each row can be run alone with --gtest_filter.
#ifndef QELM_TESTS_CASE_NAMES_H
#define QELM_TESTS_CASE_NAMES_H

#include <ctype.h>

#include <string>

namespace qelm_test {

inline std::string case_name(const std::string &what) {
  std::string out;
  for (char c : what) {
    if (isalnum(static_cast<unsigned char>(c))) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace qelm_test

#endif
