// The built shared object as a host process loads it. What can be read
// off the file (soname, exports, version definitions, NEEDED, segments,
// binding, the C++ runtime) is checked by scripts/check-android --host,
// the rules the Android builds are checked by; CTest runs it as
// artifact_rules. This binary does not link the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

const char *const kLib = QELM_LIB_PATH;

// The names that the export map binds: the one list of the functions.
std::set<std::string> map_globals() {
  std::ifstream in(QELM_MAP_PATH);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = std::regex_replace(ss.str(), std::regex(R"(/\*[\s\S]*?\*/)"), "");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(global:([\s\S]*?)local:)"))) << QELM_MAP_PATH;
  std::set<std::string> names;
  std::string body = m[1];
  std::regex name_re(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), name_re); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(Artifact, HostLoadsItAndFindsEveryFunctionAtQelm10) {
  const std::set<std::string> names = map_globals();
  ASSERT_FALSE(names.empty());
  void *h = dlopen(kLib, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const auto &name : names) {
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
