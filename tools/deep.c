#include "deep.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelm.h"

/* ---- Reading ------------------------------------------------------------ */

/* The largest span looked at in one piece: an Ogg page (27 + 255 + 255 *
 * 255 bytes) fits. */
#define SPAN_MAX ((size_t)128 * 1024)
/* What a read of a few header bytes fetches: enough for the next header of
 * a chain of small frames, little where the chain seeks over payloads. */
#define SPARSE_READ 512

typedef struct {
  const DeepReader *r;
  int64_t size;
  unsigned char *buf; /* SPAN_MAX bytes, or the whole data when less */
  int64_t buf_off;
  size_t buf_len;
  size_t read_ahead; /* SPARSE_READ, or SPAN_MAX for the frame chains */
  uint64_t bytes_read;
  int failed; /* a read failed or came short of what the size promised */
} Src;

/* Fills buf with exactly `len` bytes at `off` (the caller keeps it inside
 * the size), or sets s->failed. */
static int read_exact(Src *s, int64_t off, unsigned char *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const int64_t got = s->r->read(s->r->ctx, off + (int64_t)done, buf + done, len - done);
    if (got <= 0 || (uint64_t)got > len - done) {
      s->failed = 1;
      return 0;
    }
    done += (size_t)got;
    s->bytes_read += (uint64_t)got;
  }
  return 1;
}

/* The `len` bytes at `off` (len <= SPAN_MAX), or NULL when they are not
 * all inside the data or the read failed. */
static const unsigned char *span(Src *s, int64_t off, size_t len) {
  if (off < 0 || len > SPAN_MAX || off > s->size || (uint64_t)(s->size - off) < len) return NULL;
  if (off >= s->buf_off && (uint64_t)(off - s->buf_off) <= s->buf_len && s->buf_len - (size_t)(off - s->buf_off) >= len)
    return s->buf + (off - s->buf_off);
  size_t want = len > s->read_ahead ? len : s->read_ahead;
  if ((uint64_t)(s->size - off) < want) want = (size_t)(s->size - off);
  /* Reading on from inside the buffer, what it holds is kept. */
  size_t kept = 0;
  if (off >= s->buf_off && (uint64_t)(off - s->buf_off) < s->buf_len) {
    kept = s->buf_len - (size_t)(off - s->buf_off);
    memmove(s->buf, s->buf + (off - s->buf_off), kept);
  }
  s->buf_len = 0;
  if (!read_exact(s, off + (int64_t)kept, s->buf + kept, want - kept)) return NULL;
  s->buf_off = off;
  s->buf_len = want;
  return s->buf;
}

/* Whether `len` bytes at `off` are inside the data. */
static int holds(const Src *s, int64_t off, uint64_t len) {
  return off >= 0 && off <= s->size && (uint64_t)(s->size - off) >= len;
}

static uint32_t be16(const unsigned char *p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t be24(const unsigned char *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
static uint32_t be32(const unsigned char *p) { return be24(p) << 8 | p[3]; }
static uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
static uint64_t be64(const unsigned char *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

/* ---- Verdicts ----------------------------------------------------------- */

static DeepResult verdict(const Src *s, enum deep_verdict v, const char *what) {
  DeepResult res;
  memset(&res, 0, sizeof res);
  res.verdict = v;
  res.held = s->size;
  res.at = -1;
  snprintf(res.what, sizeof res.what, "%s", what);
  return res;
}

static DeepResult complete(const Src *s) { return verdict(s, DEEP_COMPLETE, ""); }

static DeepResult truncated(const Src *s, enum deep_promise promise, int64_t promised, const char *what) {
  DeepResult res = verdict(s, DEEP_TRUNCATED, what);
  res.promise = promise;
  res.promised = promise == PROMISE_UNKNOWN || promised <= s->size ? -1 : promised;
  if (res.promised < 0) res.promise = PROMISE_UNKNOWN;
  return res;
}

static DeepResult damaged(const Src *s, int64_t at, const char *what) {
  DeepResult res = verdict(s, DEEP_DAMAGED, what);
  res.at = at;
  return res;
}

static DeepResult not_checked(const Src *s, const char *why) { return verdict(s, DEEP_NOT_CHECKED, why); }

/* off + len, or INT64_MAX where that would not fit. */
static int64_t end_of(int64_t off, uint64_t len) {
  return len > (uint64_t)(INT64_MAX - off) ? INT64_MAX : off + (int64_t)len;
}

/* The size a share of the audio promises: `held` bytes of audio after
 * `start` hold `part` of `whole` (frames or samples). */
static int64_t estimate(int64_t start, int64_t held, uint64_t part, uint64_t whole) {
  if (part == 0 || held <= 0) return -1;
  const double bytes = (double)held * ((double)whole / (double)part);
  if (bytes >= 9.0e18) return INT64_MAX;
  return end_of(start, (uint64_t)bytes);
}

/* ---- ISO base media: the top-level boxes ---------------------------------- */

static int is_box_type(const unsigned char *t) {
  for (int i = 0; i < 4; i++)
    if (t[i] < 0x20 || t[i] > 0x7E) return 0;
  return 1;
}

/* A box inside another, in memory: its body (after the 8-byte header). */
typedef struct {
  const unsigned char *p;
  uint64_t len;
} Body;

/* The body of the first child of type `type` in `in`, or len 0 and p NULL. */
static Body child(Body in, const char *type) {
  Body none = {NULL, 0};
  for (uint64_t at = 0; in.p != NULL && in.len - at >= 8;) {
    const uint64_t size = be32(in.p + at);
    if (size < 8 || size > in.len - at) return none; /* 64-bit and to-end sizes do not occur inside moov */
    if (memcmp(in.p + at + 4, type, 4) == 0) return (Body){in.p + at + 8, size - 8};
    at += size;
  }
  return none;
}

/* Where the media data of one track ends, by its sample table: the end of
 * the chunk that ends last. 0 when the table is absent or does not hold
 * together (the box chain alone then judges the file). */
static uint64_t track_data_end(Body stbl) {
  const Body stsz = child(stbl, "stsz"), stsc = child(stbl, "stsc");
  Body stco = child(stbl, "stco");
  const int wide = stco.p == NULL;
  if (wide) stco = child(stbl, "co64");
  if (stsz.len < 12 || stsc.len < 8 || stco.len < 8) return 0;
  const uint32_t uniform = be32(stsz.p + 4), samples = be32(stsz.p + 8);
  const uint32_t runs = be32(stsc.p + 4), chunks = be32(stco.p + 4);
  const uint64_t width = wide ? 8 : 4;
  if ((uniform == 0 && (stsz.len - 12) / 4 < samples) || (stsc.len - 8) / 12 < runs || (stco.len - 8) / width < chunks)
    return 0;
  uint64_t end = 0, sample = 0;
  for (uint32_t r = 0; r < runs; r++) {
    const unsigned char *run = stsc.p + 8 + 12 * (uint64_t)r;
    const uint32_t first = be32(run), per_chunk = be32(run + 4);
    const uint32_t next = r + 1 < runs ? be32(run + 12) : chunks + 1;
    if (first == 0 || next < first || next > chunks + 1) return 0;
    for (uint32_t c = first; c < next; c++) {
      const unsigned char *o = stco.p + 8 + width * (c - 1);
      uint64_t at = wide ? be64(o) : be32(o);
      if (at > UINT64_MAX / 2 || per_chunk > samples - sample) return 0;
      if (uniform != 0) { /* one multiplication: a count from the file bounds no loop */
        if ((uint64_t)per_chunk > (UINT64_MAX / 2 - at) / uniform) return 0;
        at += (uint64_t)per_chunk * uniform;
      } else {
        for (uint32_t k = 0; k < per_chunk; k++) at += be32(stsz.p + 12 + 4 * (sample + k));
      }
      sample += per_chunk;
      if (at > UINT64_MAX / 2) return 0;
      if (at > end) end = at;
    }
  }
  return end;
}

/* The largest moov box read whole for its sample tables. */
#define MOOV_READ_MAX ((uint64_t)16 * 1024 * 1024)

/* Where the media data that the moov box at `off` (`size` bytes, its
 * header `header` bytes) refers to ends, or 0 when it cannot say. */
static uint64_t media_end(Src *s, int64_t off, uint64_t header, uint64_t size) {
  if (size > MOOV_READ_MAX) return 0;
  /* A moov box that fits the buffer is read through it, once. */
  unsigned char *own = size > SPAN_MAX ? malloc((size_t)size) : NULL;
  const unsigned char *moov = own;
  if (own != NULL && !read_exact(s, off, own, (size_t)size)) moov = NULL;
  if (size <= SPAN_MAX) moov = span(s, off, (size_t)size);
  uint64_t end = 0;
  if (moov != NULL) {
    const Body body = {moov + header, size - header};
    for (uint64_t at = 0; body.len - at >= 8;) {
      const uint64_t len = be32(body.p + at);
      if (len < 8 || len > body.len - at) break;
      if (memcmp(body.p + at + 4, "trak", 4) == 0) {
        const Body trak = {body.p + at + 8, len - 8};
        const uint64_t e = track_data_end(child(child(child(trak, "mdia"), "minf"), "stbl"));
        if (e > end) end = e;
      }
      at += len;
    }
  }
  free(own);
  return end;
}

static DeepResult check_boxes(Src *s) {
  int64_t off = 0;
  int moov = 0, mdat = 0, moof = 0;
  uint64_t data_end = 0;
  char what[64];
  while (off < s->size) {
    if (!holds(s, off, 8)) return truncated(s, PROMISE_AT_LEAST, off + 8, "a box header runs past the end");
    const unsigned char *h = span(s, off, 8);
    if (h == NULL) break;
    char type[5];
    memcpy(type, h + 4, 4);
    type[4] = '\0';
    if (!is_box_type(h + 4)) return damaged(s, off, "no box");
    uint64_t box = be32(h);
    uint64_t header = 8;
    if (box == 1) {
      if (!holds(s, off, 16)) return truncated(s, PROMISE_AT_LEAST, off + 16, "a box header runs past the end");
      const unsigned char *large = span(s, off + 8, 8);
      if (large == NULL) break;
      box = be64(large);
      header = 16;
    } else if (box == 0) {
      box = (uint64_t)(s->size - off); /* to the end of the file */
    }
    if (box < header) return damaged(s, off, "box size below its header");
    moov |= memcmp(type, "moov", 4) == 0;
    mdat |= memcmp(type, "mdat", 4) == 0;
    moof |= memcmp(type, "moof", 4) == 0;
    if (box > (uint64_t)(s->size - off)) {
      snprintf(what, sizeof what, "the %s box runs past the end", type);
      return truncated(s, PROMISE_AT_LEAST, end_of(off, box), what);
    }
    if (memcmp(type, "moov", 4) == 0) {
      const uint64_t e = media_end(s, off, header, box);
      if (e > data_end) data_end = e;
    }
    off += (int64_t)box;
  }
  if (s->failed) return not_checked(s, "a read failed");
  if (!moov) return truncated(s, PROMISE_UNKNOWN, 0, "no moov box");
  if (!mdat && !moof) return truncated(s, PROMISE_UNKNOWN, 0, "no mdat box");
  /* An mdat box whose size runs to the end of the file says nothing of its
   * length: the samples that moov places do. */
  if (data_end > (uint64_t)s->size)
    return truncated(s, PROMISE_AT_LEAST, end_of(0, data_end), "the samples run past the end");
  return complete(s);
}

/* ---- RIFF and IFF (WAV, AIFF) --------------------------------------------- */

static DeepResult check_riff(Src *s) {
  if (!holds(s, 0, 12)) return truncated(s, PROMISE_AT_LEAST, 12, "the header runs past the end");
  const unsigned char *h = span(s, 0, 12);
  if (h == NULL) return not_checked(s, "a read failed");
  const int big = memcmp(h, "FORM", 4) == 0; /* IFF sizes are big-endian */
  const char *outer = big ? "FORM" : "RIFF";
  const uint32_t form_size = big ? be32(h + 4) : le32(h + 4);
  const int wave = memcmp(h + 8, "WAVE", 4) == 0;
  const int aiff = big && (memcmp(h + 8, "AIFF", 4) == 0 || memcmp(h + 8, "AIFC", 4) == 0);
  const char *data_id = wave ? "data" : aiff ? "SSND" : NULL;
  /* A writer that streams leaves the sizes it could not know as 0 or all
   * ones. */
  const int unsized = form_size == 0 || form_size == UINT32_MAX;
  if (!unsized && form_size < 4) return damaged(s, 4, "chunk size below its form type");
  const int64_t end = unsized ? s->size : 8 + (int64_t)form_size;
  char what[64];
  if (end > s->size) {
    snprintf(what, sizeof what, "the %s chunk runs past the end", outer);
    return truncated(s, PROMISE_EXACT, end, what);
  }
  int64_t off = 12;
  int have_data = 0;
  while (off < end) {
    if (end - off < 8) return damaged(s, off, "chunk header past the form's end");
    const unsigned char *c = span(s, off, 8);
    if (c == NULL) break;
    if (!is_box_type(c)) return damaged(s, off, "no chunk");
    const uint32_t size = big ? be32(c + 4) : le32(c + 4);
    const int is_data = data_id != NULL && memcmp(c, data_id, 4) == 0;
    if (is_data && unsized && (size == 0 || size == UINT32_MAX))
      return not_checked(s, "its sizes were never written (it was written as a stream)");
    have_data |= is_data;
    const int64_t body_end = off + 8 + (int64_t)size;
    if (body_end > end) {
      if (unsized) {
        snprintf(what, sizeof what, "the %.4s chunk runs past the end", (const char *)c);
        return truncated(s, PROMISE_AT_LEAST, body_end, what);
      }
      return damaged(s, off, "chunk past the form's end");
    }
    off = body_end + (int64_t)(size & 1); /* chunks are padded to an even size */
  }
  if (s->failed) return not_checked(s, "a read failed");
  if (data_id != NULL && !have_data) {
    snprintf(what, sizeof what, "no %s chunk", data_id);
    return damaged(s, 12, what);
  }
  return complete(s);
}

/* ---- FLAC ------------------------------------------------------------------ */

static uint8_t crc8(const unsigned char *p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

static uint16_t crc16_table[256];

static void init_crc16(void) {
  if (crc16_table[1] != 0) return;
  for (unsigned i = 0; i < 256; i++) {
    unsigned crc = i << 8;
    for (int b = 0; b < 8; b++) crc = crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1;
    crc16_table[i] = (uint16_t)crc;
  }
}

static uint16_t crc16(const unsigned char *p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; i++) crc = (uint16_t)((crc << 8) ^ crc16_table[(crc >> 8) ^ p[i]]);
  return crc;
}

typedef struct {
  uint32_t min_block, max_block, min_frame, max_frame;
  uint64_t total_samples; /* 0: unknown */
} StreamInfo;

typedef struct {
  int64_t off; /* in the file */
  uint64_t first_sample;
  uint32_t block;
} FlacFrame;

/* The frame header at p (n bytes there): 1 and *f when it is one whose
 * CRC-8 checks. */
static int flac_frame_header(const unsigned char *p, size_t n, const StreamInfo *si, FlacFrame *f) {
  if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return 0;
  const int variable = p[1] & 1;
  const unsigned block_code = p[2] >> 4, rate_code = p[2] & 15;
  const unsigned channels = p[3] >> 4, depth = (p[3] >> 1) & 7;
  if (block_code == 0 || rate_code == 15 || channels > 10 || depth == 3 || (p[3] & 1)) return 0;
  size_t i = 4;
  unsigned extra;
  uint64_t number;
  const unsigned char b = p[i++];
  if (b < 0x80) {
    extra = 0, number = b;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1, number = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, number = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, number = b & 0x07;
  } else if ((b & 0xFC) == 0xF8) {
    extra = 4, number = b & 0x03;
  } else if ((b & 0xFE) == 0xFC) {
    extra = 5, number = b & 0x01;
  } else if (b == 0xFE) {
    extra = 6, number = 0;
  } else {
    return 0;
  }
  if (n < i + extra + 4 + 1) return 0;
  for (unsigned k = 0; k < extra; k++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    number = number << 6 | (p[i++] & 0x3F);
  }
  uint32_t block;
  if (block_code == 1)
    block = 192;
  else if (block_code <= 5)
    block = 576u << (block_code - 2);
  else if (block_code == 6)
    block = (uint32_t)p[i++] + 1;
  else if (block_code == 7)
    block = be16(p + i) + 1, i += 2;
  else
    block = 256u << (block_code - 8);
  if (rate_code == 12)
    i += 1;
  else if (rate_code == 13 || rate_code == 14)
    i += 2;
  if (crc8(p, i) != p[i]) return 0;
  f->block = block;
  f->first_sample = variable ? number : number * si->max_block;
  return 1;
}

/* The tail read at once: four of the largest frames, so that it holds two
 * whole frames before the last. */
#define FLAC_TAIL_MAX ((uint64_t)1024 * 1024)
#define FLAC_FRAMES_MAX 8192

typedef struct {
  Src *s;
  const unsigned char *w; /* the tail, from w_off to the end */
  int64_t w_off;
  FlacFrame *frames;
  size_t count;
} FlacTail;

/* Whether the frame bytes [a, b) end in the CRC-16 of the rest. */
static int flac_frame_whole(const FlacTail *t, int64_t a, int64_t b) {
  if (b - a < 8) return 0;
  const unsigned char *p = t->w + (a - t->w_off);
  const size_t n = (size_t)(b - a);
  return crc16(p, n - 2) == be16(p + n - 2);
}

/* The frame after frames[i] by its sample numbers, or count. */
static size_t flac_next(const FlacTail *t, size_t i) {
  const uint64_t next = t->frames[i].first_sample + t->frames[i].block;
  for (size_t j = i + 1; j < t->count; j++)
    if (t->frames[j].first_sample == next) return j;
  return t->count;
}

static DeepResult flac_tail(FlacTail *t, int64_t audio, const StreamInfo *si) {
  Src *s = t->s;
  const FlacFrame *f = t->frames;
  size_t cur = 0;
  if (t->w_off == audio) {
    if (t->count == 0 || f[0].off != audio) {
      if (s->size - audio < 32) return truncated(s, PROMISE_UNKNOWN, 0, "no whole audio frame");
      return damaged(s, audio, "no frame header");
    }
  } else {
    /* The tail begins inside a frame, where a frame's sync may be
     * mimicked: the first frame that the next by number follows anchors
     * the chain (the checksums are checked from there on). */
    cur = t->count;
    for (size_t i = 0; i < t->count && cur == t->count; i++)
      if (flac_next(t, i) < t->count) cur = i;
    if (cur == t->count) {
      if (t->count == 0) return damaged(s, t->w_off, "no frame header in the last frames");
      cur = 0;
    }
  }
  for (;;) {
    const size_t j = flac_next(t, cur);
    if (j == t->count) break;
    if (!flac_frame_whole(t, f[cur].off, f[j].off)) return damaged(s, f[cur].off, "bad frame checksum");
    cur = j;
  }
  for (size_t k = cur + 1; k < t->count; k++)
    if (f[k].first_sample > f[cur].first_sample) return damaged(s, f[cur].off, "bad frame header after the frame");
  const FlacFrame *last = &f[cur];
  const int whole = flac_frame_whole(t, last->off, s->size);
  const uint64_t end_sample = last->first_sample + last->block;
  if (si->total_samples != 0 && end_sample > si->total_samples)
    return damaged(s, last->off, "frame past the stream's length");
  if (si->total_samples != 0 && end_sample < si->total_samples) {
    const int64_t held = (whole ? s->size : last->off) - audio;
    const uint64_t part = whole ? end_sample : last->first_sample;
    return truncated(s, PROMISE_ABOUT, estimate(audio, held, part, si->total_samples),
                     "the frames stop short of the stream's length");
  }
  if (!whole) return truncated(s, PROMISE_UNKNOWN, 0, "the last frame is not whole");
  return complete(s);
}

static DeepResult check_flac(Src *s) {
  int64_t off = 4;
  StreamInfo si;
  memset(&si, 0, sizeof si);
  for (int first = 1, last = 0; !last; first = 0) {
    if (!holds(s, off, 4)) return truncated(s, PROMISE_AT_LEAST, off + 4, "the metadata runs past the end");
    const unsigned char *h = span(s, off, 4);
    if (h == NULL) return not_checked(s, "a read failed");
    last = h[0] & 0x80;
    const unsigned type = h[0] & 0x7F;
    const uint32_t len = be24(h + 1);
    if (type == 127) return damaged(s, off, "bad metadata block type");
    if (first != (type == 0)) return damaged(s, off, first ? "no STREAMINFO block" : "a second STREAMINFO block");
    if (type == 0 && len != 34) return damaged(s, off, "bad STREAMINFO block");
    if (!holds(s, off + 4, len))
      return truncated(s, PROMISE_AT_LEAST, off + 4 + (int64_t)len, "the metadata runs past the end");
    if (type == 0) {
      const unsigned char *p = span(s, off + 4, 34);
      if (p == NULL) return not_checked(s, "a read failed");
      si.min_block = be16(p);
      si.max_block = be16(p + 2);
      si.min_frame = be24(p + 4);
      si.max_frame = be24(p + 7);
      si.total_samples = (uint64_t)(p[13] & 0x0F) << 32 | be32(p + 14);
      if (si.max_block < 16 || si.min_block > si.max_block || (p[10] == 0 && p[11] == 0 && (p[12] >> 4) == 0))
        return damaged(s, off, "bad STREAMINFO block");
    }
    off += 4 + (int64_t)len;
  }
  const int64_t audio = off;
  if (audio == s->size) {
    if (si.total_samples == 0) return complete(s); /* no audio, and none promised */
    return truncated(s, PROMISE_UNKNOWN, 0, "no audio frames");
  }
  uint64_t tail = si.max_frame != 0 ? 4 * (uint64_t)si.max_frame + 64 : (uint64_t)256 * 1024;
  if (tail > FLAC_TAIL_MAX) tail = FLAC_TAIL_MAX;
  if (tail > (uint64_t)(s->size - audio)) tail = (uint64_t)(s->size - audio);
  FlacTail t = {s, NULL, s->size - (int64_t)tail, NULL, 0};
  unsigned char *w = malloc(tail);
  /* Two syncs are two bytes apart at least. */
  const size_t frames_max = tail / 2 + 1 < FLAC_FRAMES_MAX ? (size_t)tail / 2 + 1 : FLAC_FRAMES_MAX;
  t.frames = malloc(frames_max * sizeof *t.frames);
  if (w == NULL || t.frames == NULL) {
    free(w);
    free(t.frames);
    return not_checked(s, "out of memory");
  }
  DeepResult res;
  if (!read_exact(s, t.w_off, w, (size_t)tail)) {
    res = not_checked(s, "a read failed");
  } else {
    t.w = w;
    init_crc16();
    for (size_t i = 0; i + 1 < tail && t.count < frames_max; i++) {
      if (w[i] != 0xFF || (w[i + 1] & 0xFE) != 0xF8) continue;
      FlacFrame f;
      if (!flac_frame_header(w + i, (size_t)tail - i, &si, &f)) continue;
      f.off = t.w_off + (int64_t)i;
      t.frames[t.count++] = f;
    }
    res =
        t.count == frames_max ? not_checked(s, "too many frame headers in the last frames") : flac_tail(&t, audio, &si);
  }
  free(w);
  free(t.frames);
  return res;
}

/* ---- Ogg ------------------------------------------------------------------- */

/* CRC-32 with polynomial 0x04C11DB7, MSB first, eight bytes a step: the
 * table of row k is the checksum of a byte followed by k zero bytes. */
static uint32_t ogg_crc_table[8][256];

static void init_ogg_crc(void) {
  if (ogg_crc_table[0][1] != 0) return;
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t crc = i << 24;
    for (int b = 0; b < 8; b++) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    ogg_crc_table[0][i] = crc;
  }
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) {
      const uint32_t prev = ogg_crc_table[k - 1][i];
      ogg_crc_table[k][i] = (prev << 8) ^ ogg_crc_table[0][prev >> 24];
    }
}

static uint32_t ogg_crc(uint32_t crc, const unsigned char *p, size_t n) {
  uint32_t(*t)[256] = ogg_crc_table;
  for (; n >= 8; p += 8, n -= 8) {
    crc ^= be32(p);
    crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; p++, n--) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
  return crc;
}

/* The length of the whole page at `off` whose checksum is right, or 0. */
static size_t ogg_page(Src *s, int64_t off) {
  if (!holds(s, off, 27)) return 0;
  const unsigned char *h = span(s, off, 27);
  if (h == NULL || memcmp(h, "OggS", 4) != 0 || h[4] != 0) return 0;
  const size_t segments = h[26];
  if (!holds(s, off, 27 + segments)) return 0;
  const unsigned char *lace = span(s, off + 27, segments);
  if (lace == NULL) return 0;
  size_t len = 27 + segments;
  for (size_t i = 0; i < segments; i++) len += lace[i];
  if (!holds(s, off, len)) return 0;
  const unsigned char *p = span(s, off, len);
  if (p == NULL) return 0;
  static const unsigned char zeros[4] = {0, 0, 0, 0};
  uint32_t crc = ogg_crc(0, p, 22);
  crc = ogg_crc(crc, zeros, 4);
  crc = ogg_crc(crc, p + 26, len - 26);
  return crc == le32(p + 22) ? len : 0;
}

#define OGG_STREAMS_MAX 64

static DeepResult check_ogg(Src *s) {
  init_ogg_crc();
  uint32_t serials[OGG_STREAMS_MAX];
  int ended[OGG_STREAMS_MAX];
  size_t streams = 0, open_streams = 0;
  int64_t off = 0;
  while (off < s->size) {
    if (!holds(s, off, 27)) return truncated(s, PROMISE_AT_LEAST, off + 27, "a page header runs past the end");
    const unsigned char *h = span(s, off, 27);
    if (h == NULL) break;
    if (memcmp(h, "OggS", 4) != 0) return damaged(s, off, "no page");
    if (h[4] != 0) return damaged(s, off, "bad page version");
    const unsigned flags = h[5];
    const uint32_t serial = le32(h + 14);
    const size_t segments = h[26];
    if (!holds(s, off, 27 + segments))
      return truncated(s, PROMISE_AT_LEAST, off + 27 + (int64_t)segments, "a page header runs past the end");
    const unsigned char *lace = span(s, off + 27, segments);
    if (lace == NULL) break;
    size_t len = 27 + segments;
    for (size_t i = 0; i < segments; i++) len += lace[i];
    if (!holds(s, off, len)) {
      /* A page that claims more than is left, with a whole page inside
       * its claim, has a damaged header; else the file stops in it. */
      for (int64_t p = off + 4; p + 27 <= s->size; p++) {
        const unsigned char *q = span(s, p, 4);
        if (q == NULL) break;
        if (memcmp(q, "OggS", 4) != 0) continue;
        if (ogg_page(s, p) != 0) return damaged(s, off, "bad page size");
        break;
      }
      if (s->failed) break;
      return truncated(s, PROMISE_AT_LEAST, off + (int64_t)len, "a page runs past the end");
    }
    if (ogg_page(s, off) != len) {
      if (s->failed) break;
      return damaged(s, off, "bad page checksum");
    }
    size_t k = 0;
    while (k < streams && serials[k] != serial) k++;
    if (flags & 0x02) {
      if (k < streams && !ended[k]) return damaged(s, off, "a stream begins twice");
      if (k == streams) {
        if (streams == OGG_STREAMS_MAX) return not_checked(s, "too many logical streams");
        serials[streams++] = serial;
      }
      ended[k] = 0;
      open_streams++;
    } else if (k == streams) {
      return damaged(s, off, "page of a stream that never began");
    } else if (ended[k]) {
      return damaged(s, off, "page after its stream's end");
    }
    if (flags & 0x04) {
      ended[k] = 1;
      open_streams--;
    }
    off += (int64_t)len;
  }
  if (s->failed) return not_checked(s, "a read failed");
  if (open_streams > 0) return truncated(s, PROMISE_UNKNOWN, 0, "the last page does not end the stream");
  return complete(s);
}

/* ---- MPEG audio and ADTS: frames chained to the end -------------------------- */

typedef struct {
  int adts;
  unsigned version, layer, rate_index; /* what every frame of the stream shares */
  uint32_t len;                        /* the frame's length, its header included */
  unsigned mono;
} Frame;

static const uint16_t mpeg_kbps[2][3][15] = {
    /* MPEG-1: layer I, II, III */
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    /* MPEG-2 and 2.5 */
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
static const uint32_t mpeg_rates[3] = {44100, 48000, 32000};

enum { FRAME_NONE, FRAME_OK, FRAME_FREE_FORMAT };

/* The frame header at p (7 bytes there): FRAME_OK and *f, FRAME_NONE, or
 * FRAME_FREE_FORMAT for an MPEG frame whose length no header states. */
static int frame_header(const unsigned char *p, Frame *f) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return FRAME_NONE;
  memset(f, 0, sizeof *f);
  f->layer = (p[1] >> 1) & 3;
  if (f->layer == 0) { /* ADTS: 12-bit sync, the length in the header */
    if ((p[1] & 0xF0) != 0xF0) return FRAME_NONE;
    f->adts = 1;
    f->rate_index = (p[2] >> 2) & 15;
    f->len = (uint32_t)(p[3] & 3) << 11 | (uint32_t)p[4] << 3 | p[5] >> 5;
    const uint32_t header = (p[1] & 1) ? 7 : 9;
    return f->rate_index < 13 && f->len >= header ? FRAME_OK : FRAME_NONE;
  }
  f->version = (p[1] >> 3) & 3; /* 0: 2.5, 2: 2, 3: 1 */
  const unsigned kbps_index = p[2] >> 4;
  f->rate_index = (p[2] >> 2) & 3;
  const unsigned padding = (p[2] >> 1) & 1;
  f->mono = (p[3] >> 6) == 3;
  if (f->version == 1 || kbps_index == 15 || f->rate_index == 3) return FRAME_NONE;
  if (kbps_index == 0) return FRAME_FREE_FORMAT;
  const unsigned layer_row = 3 - f->layer; /* I, II, III */
  const uint32_t bps = 1000u * mpeg_kbps[f->version == 3 ? 0 : 1][layer_row][kbps_index];
  const uint32_t rate = mpeg_rates[f->rate_index] >> (f->version == 3 ? 0 : f->version == 2 ? 1 : 2);
  if (layer_row == 0)
    f->len = (12 * bps / rate + padding) * 4;
  else if (layer_row == 2 && f->version != 3)
    f->len = 72 * bps / rate + padding;
  else
    f->len = 144 * bps / rate + padding;
  return f->len >= 4 ? FRAME_OK : FRAME_NONE;
}

/* The frame count (and the byte count, 0 when absent) that a Xing, Info
 * or VBRI frame states, or 0 when the frame is none. */
static uint32_t counted_frames(const unsigned char *p, const Frame *f, uint32_t *bytes) {
  *bytes = 0;
  if (f->adts || f->layer != 1) return 0;
  const uint32_t side = f->version == 3 ? (f->mono ? 17 : 32) : (f->mono ? 9 : 17);
  if (4 + side + 16 <= f->len && (memcmp(p + 4 + side, "Xing", 4) == 0 || memcmp(p + 4 + side, "Info", 4) == 0)) {
    const unsigned char *x = p + 4 + side;
    const uint32_t flags = be32(x + 4);
    if (!(flags & 1)) return 0;
    if (flags & 2) *bytes = be32(x + 12);
    return be32(x + 8);
  }
  if (36 + 18 <= f->len && memcmp(p + 36, "VBRI", 4) == 0) {
    *bytes = be32(p + 36 + 10);
    return be32(p + 36 + 14);
  }
  return 0;
}

/* The bytes before `end` that tags take after the audio: ID3v1, APEv2.
 * Read apart from the buffer, which holds the start of the frames. */
static int64_t trailing_tags(Src *s, int64_t start, int64_t end) {
  unsigned char t[32];
  if (end - start >= 128 && read_exact(s, end - 128, t, 3) && memcmp(t, "TAG", 3) == 0) end -= 128;
  if (end - start >= 32 && read_exact(s, end - 32, t, 32) && memcmp(t, "APETAGEX", 8) == 0) {
    uint64_t len = le32(t + 12);
    if (t[23] & 0x80) len += 32; /* a header before the items too */
    if (len >= 32 && len <= (uint64_t)(end - start)) end -= (int64_t)len;
  }
  return end;
}

/* Whether a frame whose header is *f at `off` is followed by a frame of
 * the same stream, or ends at `end`. */
static int frame_followed(Src *s, int64_t off, const Frame *f, int64_t end) {
  const int64_t next = off + (int64_t)f->len;
  if (next == end) return 1;
  if (next > end || end - next < 7) return 0;
  const unsigned char *p = span(s, next, 7);
  Frame g;
  return p != NULL && frame_header(p, &g) == FRAME_OK && g.adts == f->adts && g.layer == f->layer &&
         g.version == f->version && g.rate_index == f->rate_index;
}

/* How far after a tag the audio may begin. */
#define FRAME_SEARCH 65536

/* The first frame in [from, from + FRAME_SEARCH) that the next follows,
 * or -1. */
static int64_t first_frame(Src *s, int64_t from, int64_t end) {
  const int64_t last = end - from > FRAME_SEARCH ? from + FRAME_SEARCH : end;
  for (int64_t p = from; p + 7 <= last; p++) {
    const unsigned char *h = span(s, p, 7);
    if (h == NULL) return -1;
    if (h[0] != 0xFF) continue;
    Frame f;
    if (frame_header(h, &f) == FRAME_OK && frame_followed(s, p, &f, end)) return p;
  }
  return -1;
}

static DeepResult check_frames(Src *s) {
  int64_t start = 0;
  /* ID3v2 tags, each "ID3", version, flags, a 28-bit size in 7-bit bytes. */
  for (;;) {
    if (!holds(s, start, 3)) break;
    const unsigned char *t = span(s, start, 3);
    if (t == NULL || memcmp(t, "ID3", 3) != 0) break;
    if (!holds(s, start, 10)) return truncated(s, PROMISE_AT_LEAST, start + 10, "the ID3 tag runs past the end");
    const unsigned char *h = span(s, start, 10);
    if (h == NULL) break;
    if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return damaged(s, start, "bad ID3 tag size");
    int64_t len = 10 + ((int64_t)h[6] << 21 | (int64_t)h[7] << 14 | (int64_t)h[8] << 7 | h[9]);
    if (h[5] & 0x10) len += 10; /* a footer */
    if (!holds(s, start, (uint64_t)len))
      return truncated(s, PROMISE_AT_LEAST, start + len, "the ID3 tag runs past the end");
    start += len;
  }
  if (s->failed) return not_checked(s, "a read failed");
  const int64_t end = trailing_tags(s, start, s->size);
  s->read_ahead = SPAN_MAX;
  Frame first, f;
  memset(&first, 0, sizeof first);
  int64_t off = start;
  uint64_t frames = 0;
  uint32_t counted = 0, counted_bytes = 0;
  while (off < end) {
    unsigned char head[7] = {0};
    const size_t n = end - off < 7 ? (size_t)(end - off) : 7;
    const unsigned char *p = span(s, off, n);
    if (p == NULL) break;
    memcpy(head, p, n);
    /* An MPEG header takes 4 bytes, an ADTS header 7. */
    if (n < 4 || (n < 7 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0)) {
      if (frames == 0) return truncated(s, PROMISE_UNKNOWN, 0, "no whole audio frame");
      return truncated(s, PROMISE_AT_LEAST, off + 7, "a frame header runs past the end");
    }
    /* An ID3v1 tag that is not whole is where the file was cut. */
    if (memcmp(head, "TAG", 3) == 0 && end - off < 128)
      return truncated(s, PROMISE_EXACT, off + 128, "the ID3v1 tag at the end runs past it");
    const int kind = frame_header(head, &f);
    if (kind == FRAME_FREE_FORMAT) return not_checked(s, "free-format MPEG audio states no frame length");
    if (kind == FRAME_NONE && frames == 0 && off == start) {
      /* Padding or junk after the tag: the audio begins at the first of
       * two frames in a row, not far on. */
      const int64_t found = first_frame(s, start, end);
      if (found > start) {
        off = found;
        continue;
      }
      if (s->failed) break;
    }
    if (kind == FRAME_NONE || (frames > 0 && (f.adts != first.adts || f.layer != first.layer ||
                                              f.version != first.version || f.rate_index != first.rate_index)))
      return damaged(s, off, "no frame header");
    if (f.len > (uint64_t)(end - off)) {
      if (counted_bytes != 0)
        return truncated(s, PROMISE_AT_LEAST, end_of(start, counted_bytes) + (s->size - end),
                         "a frame runs past the end");
      return truncated(s, PROMISE_AT_LEAST, end_of(off, f.len) + (s->size - end), "a frame runs past the end");
    }
    if (frames == 0) {
      first = f;
      const unsigned char *whole = span(s, off, f.len < 64 ? f.len : 64);
      if (whole == NULL) break;
      unsigned char opening[64] = {0};
      memcpy(opening, whole, f.len < 64 ? f.len : 64);
      counted = counted_frames(opening, &f, &counted_bytes);
    }
    off += f.len;
    frames++;
  }
  if (s->failed) return not_checked(s, "a read failed");
  if (frames == 0) return truncated(s, PROMISE_UNKNOWN, 0, "no whole audio frame");
  /* The counting frame counts the frames after it. */
  const uint64_t audio_frames = counted != 0 ? frames - 1 : frames;
  if (counted != 0 && audio_frames < counted) {
    if (counted_bytes != 0 && end_of(start, counted_bytes) > end)
      return truncated(s, PROMISE_AT_LEAST, end_of(start, counted_bytes) + (s->size - end),
                       "fewer frames than its header counts");
    return truncated(s, PROMISE_ABOUT, estimate(start, end - start, frames, (uint64_t)counted + 1) + (s->size - end),
                     "fewer frames than its header counts");
  }
  return complete(s);
}

/* ---- The check ----------------------------------------------------------- */

DeepResult deep_check(const DeepReader *r, int fmt) {
  Src s;
  memset(&s, 0, sizeof s);
  s.r = r;
  s.size = r->size < 0 ? 0 : r->size;
  s.read_ahead = SPARSE_READ;
  /* A span is never longer than the data: a small file needs no more. */
  s.buf = malloc(s.size < (int64_t)SPAN_MAX ? (size_t)s.size + 1 : SPAN_MAX);
  if (s.buf == NULL) return not_checked(&s, "out of memory");
  DeepResult res;
  switch (fmt) {
    case QELM_FORMAT_M4A:
      res = check_boxes(&s);
      break;
    case QELM_FORMAT_MP3:
    case QELM_FORMAT_AAC:
      res = check_frames(&s);
      break;
    case QELM_FORMAT_FLAC:
      res = check_flac(&s);
      break;
    case QELM_FORMAT_OGG:
      res = check_ogg(&s);
      break;
    case QELM_FORMAT_WAV:
      res = check_riff(&s);
      break;
    default:
      res = not_checked(&s, "no recognized audio header");
      break;
  }
  if (s.failed) res = not_checked(&s, "a read failed");
  res.bytes_read = s.bytes_read;
  free(s.buf);
  return res;
}

const char *deep_verdict_word(enum deep_verdict v) {
  switch (v) {
    case DEEP_COMPLETE:
      return "complete";
    case DEEP_TRUNCATED:
      return "truncated";
    case DEEP_DAMAGED:
      return "damaged";
    case DEEP_NOT_CHECKED:
      break;
  }
  return "not checked";
}

void deep_number(int64_t n, char *buf, size_t size) {
  char digits[32];
  snprintf(digits, sizeof digits, "%lld", (long long)(n < 0 ? 0 : n));
  const size_t len = strlen(digits);
  char out[48];
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    if (i > 0 && (len - i) % 3 == 0) out[o++] = ',';
    out[o++] = digits[i];
  }
  out[o] = '\0';
  snprintf(buf, size, "%s", out);
}

void deep_describe(const DeepResult *res, char *buf, size_t size) {
  char held[QELM_FORMAT_BYTES_MAX], promised[QELM_FORMAT_BYTES_MAX], at[32];
  switch (res->verdict) {
    case DEEP_COMPLETE:
      snprintf(buf, size, "complete");
      return;
    case DEEP_TRUNCATED:
      qelm_format_bytes(res->held, held, sizeof held);
      qelm_format_bytes(res->promised, promised, sizeof promised);
      if (res->promise == PROMISE_UNKNOWN)
        snprintf(buf, size, "truncated at %s (%s)", held, res->what);
      else
        snprintf(buf, size, "truncated: %s of %s%s (%s)", held,
                 res->promise == PROMISE_AT_LEAST ? "at least "
                 : res->promise == PROMISE_ABOUT  ? "about "
                                                  : "",
                 promised, res->what);
      return;
    case DEEP_DAMAGED:
      deep_number(res->at, at, sizeof at);
      snprintf(buf, size, "damaged: %s at %s", res->what, at);
      return;
    case DEEP_NOT_CHECKED:
      break;
  }
  snprintf(buf, size, "not checked: %s", res->what);
}

/* ---- Files ------------------------------------------------------------------ */

static int64_t read_fd(void *ctx, int64_t offset, void *buf, size_t len) {
  const int fd = *(const int *)ctx;
  for (;;) {
    const ssize_t got = pread(fd, buf, len, (off_t)offset);
    if (got >= 0) return (int64_t)got;
    if (errno != EINTR) return -1;
  }
}

DeepResult deep_check_path(const char *path, int fmt) {
  DeepResult res;
  memset(&res, 0, sizeof res);
  res.verdict = DEEP_NOT_CHECKED;
  res.at = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    snprintf(res.what, sizeof res.what, "%s", fd < 0 ? strerror(errno) : "not a regular file");
    if (fd >= 0) close(fd);
    return res;
  }
  const DeepReader r = {read_fd, &fd, (int64_t)st.st_size};
  res = deep_check(&r, fmt);
  close(fd);
  return res;
}
