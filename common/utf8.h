/* UTF-8 as RFC 3629 defines it: the one decoder of the tree, used by
 * qelm-cache to show names safely and by the tests and fuzzers to predict
 * which names a scan report can hold; and the code points that qelm-cache
 * never shows raw. Header only, C and C++. */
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
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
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

/* 1 for the code points that a terminal does not show as themselves, so
 * that a name holding one can look like another name, hide part of itself
 * or send commands to the terminal:
 *  - controls: C0, DEL, C1 (U+0080 to U+009F: U+009B is CSI on terminals
 *    that take 8-bit controls);
 *  - the line and paragraph separators U+2028, U+2029;
 *  - every format character (Unicode category Cf): bidirectional marks,
 *    embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A to
 *    U+202E, U+2066 to U+2069), zero-width space and joiners (U+200B to
 *    U+200D), word joiner and invisible operators (U+2060 to U+2064), the
 *    byte order mark (U+FEFF), soft hyphen (U+00AD), interlinear annotation,
 *    tags (U+E0000 to U+E007F) and the rest;
 *  - characters that render as nothing: the combining grapheme joiner, the
 *    Hangul fillers, the Khmer inherent vowels, the Mongolian free variation
 *    selectors, the variation selectors (U+FE00 to U+FE0F, U+E0100 to
 *    U+E01EF), the noncharacters U+FFFE, U+FFFF;
 *  - blanks that look like a space or like nothing: the no-break spaces
 *    (U+00A0, U+202F), the spaces U+2000 to U+200A, U+205F, U+3000, and
 *    the blank braille pattern U+2800.
 * A name that differs from another only by one of these then shows the
 * difference. */
static inline int utf8_is_unseen(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return 1;
  if (cp < 0xA0) return 0;
  static const uint32_t ranges[][2] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},
      {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
      {0xE0100, 0xE01EF},
  };
  for (size_t i = 0; i < sizeof ranges / sizeof ranges[0] && cp >= ranges[i][0]; i++)
    if (cp <= ranges[i][1]) return 1;
  return 0;
}

#endif
