// Properties of the built shared object, read off the file itself, and
// loading it the way the host does. This binary does not link the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kLib = QELM_LIB_PATH;
const char *const kSoname = QELM_SONAME;

const std::set<std::string> kTwelve = {
    "qelm_version",        "qelm_abi_version",          "qelm_last_error",    "qelm_free",
    "qelm_has_valid_audio_magic", "qelm_format_name",   "qelm_validate_file", "qelm_scan_dir_json",
    "qelm_safe_filename",  "qelm_validate_http_status", "qelm_format_bytes",  "qelm_selftest"};

std::string readelf(const std::string &args) {
  std::string cmd = std::string(QELM_READELF) + " -W " + args + " '" + kLib + "' 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The global names that the export map binds.
std::set<std::string> map_globals() {
  std::ifstream in(QELM_MAP_PATH);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = std::regex_replace(ss.str(), std::regex(R"(/\*[\s\S]*?\*/)"), "");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(global:([\s\S]*?)local:)")));
  std::set<std::string> names;
  std::string body = m[1];
  std::regex name_re(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), name_re); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

struct DynSym {
  std::string type, bind, vis, ndx, name, version;
  bool default_version;
};

// Defined entries of .dynsym ("Num: Value Size Type Bind Vis Ndx Name").
std::vector<DynSym> defined_dynsyms() {
  std::vector<DynSym> out;
  std::regex row(R"(^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+(\w+)\s+(\w+)\s+([^@\s]+)(@@?)?([^\s]*))");
  for (const auto &l : lines(readelf("--dyn-syms"))) {
    std::smatch m;
    if (!std::regex_search(l, m, row) || m[4] == "UND") continue;
    out.push_back({m[1], m[2], m[3], m[4], m[5], m[7], m[6] == "@@"});
  }
  return out;
}

TEST(Artifact, SonameIsTheFileName) {
  std::string dyn = readelf("-d");
  EXPECT_NE(dyn.find(std::string("Library soname: [") + kSoname + "]"), std::string::npos) << dyn;
  std::string path = kLib;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), kSoname);
}

TEST(Artifact, ExportMapListsTheTwelveFunctions) { EXPECT_EQ(map_globals(), kTwelve); }

TEST(Artifact, ExportsExactlyTheMapFunctionsAtQelm10) {
  std::set<std::string> exported;
  for (const auto &s : defined_dynsyms()) {
    // GNU ld marks each version definition with an absolute symbol of the
    // version's own name; it is no data object of the library.
    if (s.ndx == "ABS" && s.name == "QELM_1.0") continue;
    EXPECT_EQ(s.type, "FUNC") << s.name;
    EXPECT_EQ(s.bind, "GLOBAL") << s.name;
    EXPECT_EQ(s.vis, "DEFAULT") << s.name;
    EXPECT_EQ(s.version, "QELM_1.0") << s.name;
    EXPECT_TRUE(s.default_version) << s.name << " must be the default version (@@)";
    exported.insert(s.name);
  }
  EXPECT_EQ(exported, map_globals());
}

TEST(Artifact, VersionDefinitionsAreBaseAndQelm10WithoutParent) {
  std::string v = readelf("-V");
  size_t at = v.find("Version definition section");
  ASSERT_NE(at, std::string::npos) << v;
  size_t stop = v.find("Version needs section", at);
  std::string defs = v.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
  EXPECT_NE(defs.find("contains 2 entries"), std::string::npos) << defs;
  EXPECT_TRUE(std::regex_search(defs, std::regex(std::string(R"(Flags: BASE.*Cnt: 1\s+Name: )") + kSoname)))
      << defs;
  EXPECT_TRUE(std::regex_search(defs, std::regex(R"(Flags: none.*Cnt: 1\s+Name: QELM_1\.0)"))) << defs;
  EXPECT_EQ(defs.find("Parent"), std::string::npos) << defs;
}

TEST(Artifact, ImmediateBindingAndNoTextRelocations) {
  std::string dyn = readelf("-d");
  EXPECT_TRUE(std::regex_search(dyn, std::regex(R"(\(FLAGS\)\s+.*BIND_NOW)"))) << dyn;
  EXPECT_TRUE(std::regex_search(dyn, std::regex(R"(\(FLAGS_1\)\s+Flags:.*\bNOW\b)"))) << dyn;
  EXPECT_EQ(dyn.find("TEXTREL"), std::string::npos) << dyn;
}

// A device with 16 KiB pages maps each LOAD segment at a 16 KiB boundary and
// makes RELRO read-only page by page: a RELRO that ends inside a 16 KiB page
// leaves its tail writable there, or, rounded down, the whole page.
TEST(Artifact, SegmentsRelroNoExecStackAndSixteenKiBAlignment) {
  const unsigned long kPage = 16384;
  std::string ph = readelf("-l");
  bool relro = false, stack = false;
  int loads = 0;
  std::regex seg(
      R"(^\s*(\w+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+([RWE ]+?)\s+0x([0-9a-f]+)\s*$)");
  for (const auto &l : lines(ph)) {
    std::smatch m;
    if (!std::regex_search(l, m, seg)) continue;
    std::string type = m[1], flags = m[4];
    unsigned long vaddr = std::stoul(m[2], nullptr, 16), memsz = std::stoul(m[3], nullptr, 16);
    unsigned long align = std::stoul(m[5], nullptr, 16);
    if (type == "LOAD") {
      loads++;
      EXPECT_GE(align, kPage) << l;
    } else if (type == "GNU_RELRO") {
      relro = true;
      EXPECT_EQ((vaddr + memsz) % kPage, 0u) << "RELRO ends at 0x" << std::hex << vaddr + memsz << ": " << l;
    } else if (type == "GNU_STACK") {
      stack = true;
      EXPECT_EQ(flags.find('E'), std::string::npos) << l;
    }
  }
  EXPECT_GT(loads, 0) << ph;
  EXPECT_TRUE(relro) << ph;
  EXPECT_TRUE(stack) << ph;
}

std::set<std::string> needed_libs() {
  std::regex runtime(R"(^lib(asan|ubsan|tsan)\.so\.\d+$)");
  std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::string dyn = readelf("-d");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(dyn.begin(), dyn.end(), needed); it != std::sregex_iterator(); ++it) {
    std::string lib = (*it)[1];
    if (QELM_SANITIZED && std::regex_match(lib, runtime)) continue;  // the sanitizer's own runtime
    out.insert(lib);
  }
  return out;
}

// QELM_YYJSON_STATIC says which yyjson this build links: the installed
// shared package, or the pinned source compiled in, static and hidden.
TEST(Artifact, NeedsOnlyTheCLibraryAndTheSharedYyjson) {
  std::set<std::string> expected = {"libc.so.6"};
  if (!QELM_YYJSON_STATIC) expected.insert("libyyjson.so.0");
  EXPECT_EQ(needed_libs(), expected);
}

TEST(Artifact, YyjsonIsImportedOrCompiledInAndNeverExported) {
  std::regex yyjson_sym(R"(\s(yyjson_\w+)(@\S*)?\s*$)");
  int imported = 0;
  for (const auto &l : lines(readelf("--dyn-syms"))) {
    std::smatch m;
    if (!std::regex_search(l, m, yyjson_sym)) continue;
    EXPECT_NE(l.find(" UND "), std::string::npos) << "exported: " << l;
    EXPECT_FALSE(QELM_YYJSON_STATIC) << "compiled in, yet in the dynamic symbol table: " << l;
    imported++;
  }
  if (!QELM_YYJSON_STATIC) {
    EXPECT_GT(imported, 0) << "links the shared yyjson, yet imports none of it";
  }
}

TEST(Artifact, UsesNothingOfTheCxxRuntime) {
  std::regex cxx(R"(\s(_Z\w+|__cxa_(?!finalize)\w+|__gxx_personality\w*|_Unwind_\w+)(@|\s|$))");
  for (const auto &l : lines(readelf("--dyn-syms"))) {
    if (l.find(" UND ") == std::string::npos) continue;
    EXPECT_FALSE(std::regex_search(l, cxx)) << l;
  }
}

TEST(Artifact, HostLoadsItAndFindsEveryFunctionAtQelm10) {
  void *h = dlopen(kLib, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const auto &name : kTwelve) {
    void *versioned = dlvsym(h, name.c_str(), "QELM_1.0");
    EXPECT_NE(versioned, nullptr) << name << ": " << dlerror();
    EXPECT_EQ(dlsym(h, name.c_str()), versioned) << name << " must default to QELM_1.0";
  }
  EXPECT_EQ(dlsym(h, "g_last_err"), nullptr);
  EXPECT_EQ(dlsym(h, "set_err"), nullptr);
  auto version = reinterpret_cast<const char *(*)()>(dlvsym(h, "qelm_version", "QELM_1.0"));
  auto abi = reinterpret_cast<int (*)()>(dlvsym(h, "qelm_abi_version", "QELM_1.0"));
  ASSERT_NE(version, nullptr);
  ASSERT_NE(abi, nullptr);
  EXPECT_STREQ(version(), "1.0.0");
  EXPECT_EQ(abi(), 1);
  EXPECT_EQ(dlclose(h), 0);
}

}  // namespace
