// Plain, literal derivations of what the library computes faster, kept
// apart from it so that the two can be compared: the safe file name (with
// the invariants every name must keep) and the byte-count text as the C
// library's snprintf writes it.
#ifndef QELM_TESTS_REFERENCE_H
#define QELM_TESTS_REFERENCE_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qelm.h"

namespace qelm_test {

// The last path segment before the first '?' or '#', trailing slashes
// dropped: [seg, end) of url.
struct RawSegment {
  size_t seg, end;
  size_t length() const { return end - seg; }
};

inline RawSegment raw_segment(const char *url) {
  size_t end = strcspn(url, "?#");
  while (end > 0 && url[end - 1] == '/') end--;
  size_t seg = end;
  while (seg > 0 && url[seg - 1] != '/') seg--;
  return {seg, end};
}

inline int reference_hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool unsafe_name_byte(unsigned c) {
  return c < 0x20 || c == 0x7F || (c != 0 && strchr("\"*/:<>?\\|", static_cast<int>(c)) != nullptr);
}

inline std::string reference_safe_filename(const char *url) {
  if (url == nullptr || *url == '\0') return "track.m4a";
  const RawSegment raw = raw_segment(url);
  if (raw.length() == 0) return "track.m4a";
  const auto *s = reinterpret_cast<const unsigned char *>(url + raw.seg);
  const size_t raw_len = raw.length();
  std::string out;
  for (size_t i = 0; i < raw_len; i++) {
    unsigned c = s[i];
    if (c == '%' && i + 2 < raw_len && reference_hex(s[i + 1]) >= 0 && reference_hex(s[i + 2]) >= 0) {
      c = static_cast<unsigned>(reference_hex(s[i + 1]) * 16 + reference_hex(s[i + 2]));
      i += 2;
    }
    out += unsafe_name_byte(c) ? '_' : static_cast<char>(c);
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
  if (out.rfind(QELM_HIDDEN_PREFIX, 0) == 0) out[0] = '_';  // a purge's own prefix
  return out.empty() ? "track.m4a" : out;
}

// The first invariant of a safe file name that `name`, derived from `url`,
// breaks, or nullptr when it keeps them all.
inline const char *broken_name_invariant(const char *url, const std::string &name) {
  if (name.empty()) return "empty name";
  if (name != "track.m4a" && name.size() > raw_segment(url).length()) return "longer than the raw segment";
  if (name.size() > 255) return "longer than 255 bytes";
  for (char c : name)
    if (unsafe_name_byte(static_cast<unsigned char>(c))) return "unsafe byte";
  if (name.back() == '.' || name.back() == ' ') return "trailing dot or space";
  if (name == "." || name == "..") return "a dot name";
  if (name.rfind(QELM_HIDDEN_PREFIX, 0) == 0) return "the hidden prefix of a purge's removals";
  return nullptr;
}

// The byte-count text as snprintf writes it with the library's rule, into
// buf of buf_len bytes; the result as snprintf gives it.
inline int snprintf_format_bytes(int64_t bytes, char *buf, size_t buf_len) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return snprintf(buf, buf_len, "%lld B", static_cast<long long>(bytes));
  if (bytes < 1048576) return snprintf(buf, buf_len, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  if (bytes < 1073741824) return snprintf(buf, buf_len, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return snprintf(buf, buf_len, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
}

inline std::string snprintf_format_bytes(int64_t bytes) {
  char buf[64];
  snprintf_format_bytes(bytes, buf, sizeof buf);
  return buf;
}

}  // namespace qelm_test

#endif
