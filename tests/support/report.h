// The report reader (report_reader.h) for GoogleTest: a text that is not a
// well-formed report fails the calling test with the reason and the text.
#ifndef QELM_TESTS_REPORT_H
#define QELM_TESTS_REPORT_H

#include <gtest/gtest.h>

#include <ostream>

#include "report_reader.h"

namespace qelm_test {

inline void PrintTo(const ReportFile &f, std::ostream *os) {
  *os << "{" << testing::PrintToString(f.name) << ", " << f.bytes << ", " << f.format << "}";
}

// No report (NULL) is not a failure here: the caller checks for it.
inline Report parse_report(const char *text) {
  Report r = read_report(text);
  if (text != nullptr) {
    EXPECT_TRUE(r.ok) << r.reason << "\nin the report " << testing::PrintToString(text);
  }
  return r;
}

}  // namespace qelm_test

#endif
