// A plain, literal derivation of a safe file name, byte by byte, kept apart
// from the library's faster one so that the two can be compared.
#ifndef QELM_TESTS_REFERENCE_NAME_H
#define QELM_TESTS_REFERENCE_NAME_H

#include <string.h>

#include <string>

namespace qelm_test {

inline int reference_hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string reference_safe_filename(const char *url) {
  if (url == nullptr || *url == '\0') return "track.m4a";
  size_t end = strcspn(url, "?#");
  while (end > 0 && url[end - 1] == '/') end--;
  size_t seg = end;
  while (seg > 0 && url[seg - 1] != '/') seg--;
  const size_t raw_len = end - seg;
  if (raw_len == 0) return "track.m4a";
  const auto *s = reinterpret_cast<const unsigned char *>(url + seg);
  std::string out;
  for (size_t i = 0; i < raw_len; i++) {
    unsigned c = s[i];
    if (c == '%' && i + 2 < raw_len && reference_hex(s[i + 1]) >= 0 && reference_hex(s[i + 2]) >= 0) {
      c = static_cast<unsigned>(reference_hex(s[i + 1]) * 16 + reference_hex(s[i + 2]));
      i += 2;
    }
    const bool unsafe = c < 0x20 || c == 0x7F || (c != 0 && strchr("\"*/:<>?\\|", static_cast<int>(c)) != nullptr);
    out += unsafe ? '_' : static_cast<char>(c);
  }
  auto trim = [&out] {
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  };
  trim();
  if (out.size() > 255) {
    const size_t dot = out.rfind('.');
    const size_t ext_len = (dot != std::string::npos && dot != 0 && out.size() - dot <= 16) ? out.size() - dot : 0;
    size_t cut = 255 - ext_len;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; back++) cut--;
    out = out.substr(0, cut) + out.substr(out.size() - ext_len);
    trim();
  }
  return out.empty() ? "track.m4a" : out;
}

}  // namespace qelm_test

#endif
