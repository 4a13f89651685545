/* UTF-8 as RFC 3629 defines it: the one decoder of the tree, used by
 * qelm-cache to show names safely and by the tests and fuzzers to predict
 * which names a scan report can hold. Header only, C and C++. */
#ifndef QELM_UTF8_H
#define QELM_UTF8_H

#include <stddef.h>
#include <stdint.h>

/* Decodes the sequence at p (n bytes available, n > 0). Returns its length,
 * 1 to 4, and stores its code point in *cp; returns 0 when the bytes at p
 * do not begin a well-formed sequence: a stray continuation byte, a lead
 * byte C0, C1 or F5 to FF, an overlong form, a surrogate, a code point
 * above U+10FFFF, or a sequence cut short. */
static inline size_t utf8_decode(const unsigned char *p, size_t n, uint32_t *cp) {
  const unsigned c = p[0];
  size_t len;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07u;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[k] & 0x3Fu);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return len;
}

/* 1 when the n bytes at s are well-formed UTF-8 throughout, else 0. */
static inline int utf8_well_formed(const char *s, size_t n) {
  const unsigned char *p = (const unsigned char *)s;
  uint32_t cp;
  for (size_t i = 0; i < n;) {
    const size_t len = utf8_decode(p + i, n - i, &cp);
    if (len == 0) return 0;
    i += len;
  }
  return 1;
}

#endif
