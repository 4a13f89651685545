// The report reader that the scan tests and the scan fuzzer judge reports
// with (support/report_reader.h): it takes every well-formed report, and
// names the first fault of every other text.
#include <gtest/gtest.h>

#include "report_reader.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

// One text for read_report and the verdict wanted for it. The reason column also carries the ok
// flag: an empty one wants the report accepted, any other wants a refusal. It need only hold the
// start of the reason, so a row can leave out detail that follows.
struct ReaderCase {
  const char *what;
  const char *text;    // NULL: no report
  const char *reason;  // "" for a well-formed report; else how the reason starts
};

// These two are macros because the rows paste them between neighbouring string literals, which a
// constant could not do. Their bytes, 2048 and 4096, sum to the 6144 that the first row states as
// totalBytes.
#define FILE_A R"({"name":"a.m4a","bytes":2048,"format":"m4a"})"
#define FILE_B R"({"name":"b.mp3","bytes":4096,"format":"mp3"})"

// ReadsEveryField takes its text from row 0, so the two-file row must stay first. The row with
// validCount 2 for one file keeps the right totalBytes, 2048, so that the count is its one fault.
// Where the sum would pass INT64_MAX, as 9223372036854775807 + 1 does, the well-formed total is
// INT64_MAX itself.
const ReaderCase kReaderCases[] = {
    {"two files", R"({"validCount":2,"purgedCount":1,"totalBytes":6144,"files":[)" FILE_A "," FILE_B "]}", ""},
    {"empty", R"({"validCount":0,"purgedCount":0,"totalBytes":0,"files":[]})", ""},
    {"sum saturates",
     R"({"validCount":2,"purgedCount":0,"totalBytes":9223372036854775807,"files":[)"
     R"({"name":"x","bytes":9223372036854775807,"format":"wav"},{"name":"y","bytes":1,"format":"ogg"}]})",
     ""},
    {"no report", nullptr, "no report"},
    {"cut short", R"({"validCount":0,"purgedCount":0,)", "not strict JSON"},
    {"name not UTF-8",
     "{\"validCount\":1,\"purgedCount\":0,\"totalBytes\":2048,\"files\":[{\"name\":\"caf\xE9\","
     "\"bytes\":2048,\"format\":\"m4a\"}]}",
     "not strict JSON"},
    {"trailing newline",
     R"({"validCount":0,"purgedCount":0,"totalBytes":0,"files":[]})"
     "\n",
     "not one line of compact JSON"},
    {"spaces", R"({"validCount": 0, "purgedCount": 0, "totalBytes": 0, "files": []})", "not one line of compact JSON"},
    {"an array", "[]", "the report is not an object"},
    {"members out of order", R"({"purgedCount":0,"validCount":0,"totalBytes":0,"files":[]})",
     "members purgedCount,validCount,totalBytes,files"},
    {"member missing", R"({"validCount":0,"purgedCount":0,"files":[]})", "members validCount,purgedCount,files"},
    {"member added", R"({"validCount":0,"purgedCount":0,"totalBytes":0,"files":[],"x":1})",
     "members validCount,purgedCount,totalBytes,files,x"},
    {"validCount a string", R"({"validCount":"0","purgedCount":0,"totalBytes":0,"files":[]})",
     "validCount is not a count"},
    {"purgedCount negative", R"({"validCount":0,"purgedCount":-1,"totalBytes":0,"files":[]})",
     "purgedCount is not a count"},
    {"totalBytes beyond INT64_MAX", R"({"validCount":0,"purgedCount":0,"totalBytes":9223372036854775808,"files":[]})",
     "totalBytes is not a count"},
    {"files an object", R"({"validCount":0,"purgedCount":0,"totalBytes":0,"files":{}})", "files is not an array"},
    {"file members out of order",
     R"({"validCount":1,"purgedCount":0,"totalBytes":2048,"files":[{"bytes":2048,"name":"a.m4a","format":"m4a"}]})",
     "file 0: members bytes,name,format"},
    {"file bytes negative",
     R"({"validCount":1,"purgedCount":0,"totalBytes":0,"files":[{"name":"a.m4a","bytes":-1,"format":"m4a"}]})",
     "file 0: bytes is not a count"},
    {"file name a number",
     R"({"validCount":1,"purgedCount":0,"totalBytes":1,"files":[{"name":1,"bytes":1,"format":"m4a"}]})",
     "file 0: name is not a string"},
    {"format unknown",
     R"({"validCount":1,"purgedCount":0,"totalBytes":1,"files":[{"name":"a","bytes":1,"format":"mp4"}]})",
     "file 0: format is not a format name"},
    {"format invalid",
     R"({"validCount":1,"purgedCount":0,"totalBytes":1,"files":[{"name":"a","bytes":1,"format":"invalid"}]})",
     "file 0: format is not a format name"},
    {"second file wrong", R"({"validCount":2,"purgedCount":0,"totalBytes":6144,"files":[)" FILE_A ",[]]}",
     "file 1: not an object"},
    {"validCount off by one", R"({"validCount":2,"purgedCount":0,"totalBytes":2048,"files":[)" FILE_A "]}",
     "validCount 2 for 1 files"},
    {"totalBytes off", R"({"validCount":1,"purgedCount":0,"totalBytes":2047,"files":[)" FILE_A "]}",
     "totalBytes 2047 where the files' bytes sum to 2048"},
};

// GoogleTest finds this by argument-dependent lookup and prints a row by its description; without
// it the row would appear as raw bytes.
void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.what; }

class ReportReader : public testing::TestWithParam<ReaderCase> {};

}  // namespace

TEST_P(ReportReader, Verdict) {
  const ReaderCase &c = GetParam();
  const Report r = read_report(c.text);
  // An empty reason becomes a wanted ok of true. The reader's own reason is printed when the two
  // differ.
  EXPECT_EQ(r.ok, c.reason[0] == '\0') << r.reason;
  // Compares just as many characters as the row gives, 15 for "not strict JSON". For a well-formed
  // row that is zero characters, so the check above alone decides it.
  EXPECT_EQ(r.reason.substr(0, strlen(c.reason)), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Texts, ReportReader, testing::ValuesIn(kReaderCases),
                         row_names(kReaderCases, [](const ReaderCase &c) { return c.what; }));

// What a well-formed report says, field by field.
TEST(ReportReader, ReadsEveryField) {
  const Report r = read_report(kReaderCases[0].text);
  // A refused report ends the test here, so the field checks below run on an accepted one.
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.valid_count, 2u);
  EXPECT_EQ(r.purged_count, 1u);
  EXPECT_EQ(r.total_bytes, 6144);
  // Compared in order, so the reader must keep the files as the text lists them. The outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.files, (std::vector<ReportFile>{{"a.m4a", 2048, "m4a"}, {"b.mp3", 4096, "mp3"}}));
}
