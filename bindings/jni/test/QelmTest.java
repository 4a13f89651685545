import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Function;
import vantrel.dulmora.cache.Qelm;

/**
 * Exercises every method of the binding in a JVM, through its public API only; exits non-zero on
 * the first failure. The format headers come from the table named by -Dqelm.audioHeaders, the C
 * format codes from the library's header named by -Dqelm.header.
 */
public final class QelmTest {
  private static int checks = 0;

  private static void check(boolean ok, String what) {
    checks++;
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  private static void eq(Object got, Object want, String what) {
    check(want == null ? got == null : want.equals(got), what + ": got " + got + ", want " + want);
  }

  private static void refused(Runnable call, String what) {
    try {
      call.run();
      check(false, what + ": accepted");
    } catch (IllegalArgumentException expected) {
      checks++;
    }
  }

  /** The table of format headers: "name hex hex ..." per line, '#' starts a comment. */
  private static Map<String, byte[]> audioHeaders() throws IOException {
    String table = System.getProperty("qelm.audioHeaders");
    check(table != null, "-Dqelm.audioHeaders names the table of format headers");
    Map<String, byte[]> headers = new LinkedHashMap<>();
    for (String line : Files.readAllLines(Path.of(table), StandardCharsets.UTF_8)) {
      int hash = line.indexOf('#');
      String[] fields = (hash >= 0 ? line.substring(0, hash) : line).trim().split("\\s+");
      if (fields.length < 2) continue;
      byte[] bytes = new byte[fields.length - 1];
      for (int i = 1; i < fields.length; i++) bytes[i - 1] = (byte) Integer.parseInt(fields[i], 16);
      headers.put(fields[0], bytes);
    }
    return headers;
  }

  /** The C format codes: each "#define QELM_FORMAT_NAME n" of the library's header, by NAME. */
  private static Map<String, Integer> cFormatCodes() throws IOException {
    String header = System.getProperty("qelm.header");
    check(header != null, "-Dqelm.header names the library's C header");
    Map<String, Integer> codes = new TreeMap<>();
    java.util.regex.Pattern define =
        java.util.regex.Pattern.compile("^#define QELM_FORMAT_([A-Z0-9]+) +([0-9]+)\\b.*");
    for (String line : Files.readAllLines(Path.of(header), StandardCharsets.UTF_8)) {
      java.util.regex.Matcher m = define.matcher(line);
      if (m.matches()) codes.put(m.group(1), Integer.valueOf(m.group(2)));
    }
    return codes;
  }

  /**
   * The class's FORMAT_* constants are the C codes, name for name; the table of headers holds a
   * row per valid code, in the order of the codes.
   */
  private static void formatCodes(Map<String, byte[]> headers) throws Exception {
    Map<String, Integer> c = cFormatCodes();
    Map<String, Integer> java = new TreeMap<>();
    for (java.lang.reflect.Field f : Qelm.class.getFields()) {
      if (f.getName().startsWith("FORMAT_") && f.getType() == int.class) {
        java.put(f.getName().substring("FORMAT_".length()), f.getInt(null));
      }
    }
    check(c.size() > 1, "format codes read from the C header: " + c);
    eq(java, c, "Qelm.FORMAT_* against the C header's QELM_FORMAT_*");
    List<String> names = new ArrayList<>(headers.keySet());
    eq(names.size(), c.size() - 1, "a header per valid format code in the table");
    for (int code = 1; code < c.size(); code++) {
      eq(Qelm.formatName(code), names.get(code - 1), "the table's row " + code);
    }
  }

  private static Path file(Path dir, String name, byte[] head, long size) throws IOException {
    Path p = dir.resolve(name);
    try (RandomAccessFile f = new RandomAccessFile(p.toFile(), "rw")) {
      f.write(head);
      f.setLength(size);
    }
    return p;
  }

  public static void main(String[] args) throws Exception {
    check("UTF-8".equals(System.getProperty("sun.jnu.encoding")),
        "the JVM names files in UTF-8 (run under a UTF-8 locale): " + System.getProperty("sun.jnu.encoding"));
    Map<String, byte[]> headers = audioHeaders();
    Path dir = Files.createTempDirectory("qelm-jni");
    try {
      run(dir, headers);
    } finally {
      try (var walk = Files.walk(dir)) {
        walk.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
      }
    }
    System.out.println("jni: " + checks + " passed, 0 failed");
  }

  private static void run(Path dir, Map<String, byte[]> headers) throws Exception {
    eq(Qelm.version(), "1.0.0", "version");
    eq(Qelm.abiVersion(), 1, "abi");
    eq(Qelm.lastError(), "", "last error before any call");

    formatCodes(headers);

    // Sniffing and format names, from the one table of headers.
    byte[] m4a = headers.get("m4a");
    for (Map.Entry<String, byte[]> h : headers.entrySet()) {
      eq(Qelm.formatName(Qelm.hasValidAudioMagic(h.getValue())), h.getKey(), "sniff " + h.getKey());
    }
    eq(Qelm.hasValidAudioMagic("<!DOCTYPE ht".getBytes(StandardCharsets.US_ASCII)), 0, "sniff html");
    eq(Qelm.hasValidAudioMagic(java.util.Arrays.copyOf(m4a, 11)), 0, "sniff 11 bytes");
    eq(Qelm.hasValidAudioMagic(null), 0, "sniff null");
    eq(Qelm.formatName(99), "invalid", "format name out of range");

    validation(dir, headers);
    scanning(dir);
    typedScan(Files.createDirectory(dir.resolve("typed")), headers);
    strictStrings(dir);

    eq(Qelm.safeFilename("https://cdn.example.org/music/Song%20%232.m4a?v=1"), "Song #2.m4a", "safe name");
    eq(Qelm.safeFilename(null), "track.m4a", "safe name of null");
    eq(Qelm.safeFilename("https://h/a%C3%A9.ogg"), "a\u00e9.ogg", "safe name UTF-8");
    eq(Qelm.safeFilename("https://h/\uD83C\uDFB5.m4a"), "\uD83C\uDFB5.m4a", "safe name with a surrogate pair");
    byte[] raw = Qelm.safeFilenameBytes("https://h/a%FF");
    check(raw.length == 2 && raw[0] == 'a' && raw[1] == (byte) 0xFF, "safe name bytes");
    refused(() -> Qelm.safeFilename("https://h/a%FF"), "a safe name that is not UTF-8, as a String");

    eq(Qelm.validateHttpStatus(204), 0, "http 204");
    eq(Qelm.validateHttpStatus(404), -1, "http 404");
    eq(Qelm.formatBytes(15369751L), "14.7 MB", "format bytes");
    eq(Qelm.formatBytes(Long.MAX_VALUE), "8589934592.00 GB", "format bytes max");
    eq(Qelm.formatBytes(-5), "0 B", "format bytes negative");
    eq(Qelm.selftest(), 0, "selftest");

    threads(dir);
  }

  /** Each case through validate() (its result) and validateFile() + lastError(). */
  private static void validation(Path dir, Map<String, byte[]> headers) throws IOException {
    Path valid = file(dir, "caf\u00e9 \uD83C\uDFB5.m4a", headers.get("m4a"), 2048);
    Path small = file(dir, "small.mp3", headers.get("mp3"), 100);
    Path html = file(dir, "page.m4a", "<!DOCTYPE html>".getBytes(StandardCharsets.US_ASCII), 4096);
    Object[][] cases = {
      {valid.toString(), 0L, 1, ""},
      {small.toString(), 0L, 0, "file below minimum size"},
      {small.toString(), 100L, 2, ""},
      {html.toString(), 0L, 0, "unrecognized audio header"},
      {dir.toString(), 0L, 0, "not regular file"},
      {dir.resolve("missing").toString(), 0L, -1, "stat failed"},
      {"", 0L, -1, "empty path"},
      {null, 0L, -1, "empty path"},
    };
    for (Object[] c : cases) {
      String path = (String) c[0];
      long minBytes = (Long) c[1];
      Qelm.Validation v = Qelm.validate(path, minBytes);
      eq(v.getFormat(), c[2], "validate " + path + " " + minBytes);
      eq(v.getReason(), c[3], "reason of validate " + path);
      eq(v.isValid(), (Integer) c[2] > 0, "validity of " + path);
      eq(Qelm.lastError(), c[3], "last error after validate " + path);
      eq(Qelm.validateFile(path, minBytes), c[2], "validateFile " + path + " " + minBytes);
      eq(Qelm.lastError(), c[3], "last error after validateFile " + path);
    }
    Files.delete(small);
    Files.delete(html);

    // A file of each format of the table validates as that format.
    for (Map.Entry<String, byte[]> h : headers.entrySet()) {
      Path p = file(dir, "each." + h.getKey(), h.getValue(), 1024);
      eq(Qelm.formatName(Qelm.validate(p.toString(), 0).getFormat()), h.getKey(), "validate each " + h.getKey());
      Files.delete(p);
    }
  }

  private static void scanning(Path dir) throws IOException {
    file(dir, "junk.bin", "junk".getBytes(StandardCharsets.US_ASCII), 100);
    Qelm.ScanResult scan = Qelm.scan(dir.toString(), false);
    String report = scan.getReport();
    check(report != null && report.startsWith("{\"validCount\":1,\"purgedCount\":0,\"totalBytes\":2048,"),
        "scan report: " + scan);
    check(report.contains("\"name\":\"caf\u00e9 \uD83C\uDFB5.m4a\""), "non-ASCII name survives: " + report);
    eq(scan.getReason(), "", "reason of a scan with a report");
    eq(Qelm.scanDirJson(dir.toString(), false), report, "scanDirJson gives the same report");
    eq(Qelm.lastError(), "", "last error after scan");

    Object[][] failing = {
      {dir.resolve("missing").toString(), "opendir failed"},
      {"", "empty dir_path"},
      {null, "empty dir_path"},
    };
    for (Object[] c : failing) {
      String path = (String) c[0];
      Qelm.ScanResult r = Qelm.scan(path, true);
      eq(r.getReport(), null, "scan " + path);
      eq(r.getReason(), c[1], "reason of scan " + path);
      eq(Qelm.scanDirJson(path, true), null, "scanDirJson " + path);
      eq(Qelm.lastError(), c[1], "last error after scanDirJson " + path);
    }

    Qelm.ScanResult purged = Qelm.scan(dir.toString(), true);
    check(purged.getReport() != null && purged.getReport().contains("\"purgedCount\":1"), "purging scan: " + purged);
    check(!Files.exists(dir.resolve("junk.bin")), "junk purged");
    check(Files.exists(dir.resolve("caf\u00e9 \uD83C\uDFB5.m4a")), "valid file kept");
  }

  /**
   * Names that JSON must escape or that are easy to mangle between UTF-8, JSON and Java strings:
   * quotes, backslashes, control characters (each of JSON's short escapes, and \\u00XX), a literal
   * "\\u0041", JSON punctuation, characters outside the BMP (surrogate pairs in Java), bidi and
   * invisible characters, line and paragraph separators.
   */
  private static final String[] HOSTILE_NAMES = {
    "quote\"d", "back\\slash", "\\u0041 literal", "tab\there", "line\nbreak", "cr\rlf", "bs\b ff\f",
    "\u0001\u001f ctl", "esc\u001b[2J", "del\u007f", "{\"json\":[1,2]}", "[x],y:z", "caf\u00e9 \uD83C\uDFB5",
    "rlo\u202Egnp", "ls\u2028ps\u2029", "bom\uFEFF", "\u65e5\u672c\u8a9e", " spaced ", "plain",
  };

  /** The hostile-names cache: valid files of every format and size, invalid ones beside them. */
  private static Map<String, Object[]> hostileCache(Path dir, Map<String, byte[]> headers) throws IOException {
    Map<String, Object[]> valid = new TreeMap<>();
    List<String> formats = new ArrayList<>(headers.keySet());
    for (int i = 0; i < HOSTILE_NAMES.length; i++) {
      String format = formats.get(i % formats.size());
      String name = HOSTILE_NAMES[i] + "." + format;
      long size = 1024 + 977L * i;
      file(dir, name, headers.get(format), size);
      valid.put(name, new Object[] {size, format});
      file(dir, HOSTILE_NAMES[i] + ".part", "junk".getBytes(StandardCharsets.US_ASCII), 10);
    }
    file(dir, ".hidden.m4a", headers.get("m4a"), 4096); // never listed
    return valid;
  }

  /** The typed view of a scan, checked against its own report and against what the cache holds. */
  private static String typedMatches(Qelm.ScanResult scan, Map<String, Object[]> want, int purged) {
    if (scan.getReport() == null) return "no report: " + scan;
    Map<?, ?> report = (Map<?, ?>) new Json(scan.getReport()).value();
    List<?> listed = (List<?>) report.get("files");
    List<Qelm.CachedFile> files = scan.getFiles();
    if (files.size() != listed.size()) return "files " + files + " for report " + scan.getReport();
    long sum = 0;
    for (int i = 0; i < files.size(); i++) {
      Qelm.CachedFile f = files.get(i);
      Map<?, ?> r = (Map<?, ?>) listed.get(i);
      if (!f.getName().equals(r.get("name")) || f.getBytes() != (Long) r.get("bytes")
          || !f.getFormatName().equals(r.get("format")) || !Qelm.formatName(f.getFormat()).equals(r.get("format"))) {
        return "file " + i + " is " + f + ", the report says " + r;
      }
      Object[] expected = want.get(f.getName());
      if (expected == null || (Long) expected[0] != f.getBytes() || !expected[1].equals(f.getFormatName())) {
        return "listed " + escaped(f.toString()) + ", which the cache does not hold so";
      }
      sum += f.getBytes();
    }
    List<String> names = new ArrayList<>();
    files.forEach(f -> names.add(f.getName()));
    names.sort(Comparator.naturalOrder());
    if (!names.equals(new ArrayList<>(want.keySet()))) return "listed " + escaped(names.toString());
    if (scan.getValidCount() != (Long) report.get("validCount") || scan.getValidCount() != files.size()
        || scan.getPurgedCount() != (Long) report.get("purgedCount") || scan.getPurgedCount() != purged
        || scan.getTotalBytes() != (Long) report.get("totalBytes") || scan.getTotalBytes() != sum) {
      return "counts " + scan.getValidCount() + "/" + scan.getPurgedCount() + "/" + scan.getTotalBytes()
          + " for report " + scan.getReport();
    }
    return null;
  }

  /** Qelm.ScanResult's values equal its JSON report, on the hostile-names cache, from 8 threads. */
  private static void typedScan(Path dir, Map<String, byte[]> headers) throws Exception {
    Qelm.ScanResult empty = Qelm.scan(dir.toString(), false);
    eq(typedMatches(empty, new TreeMap<>(), 0), null, "typed view of an empty directory");

    // More files than the bridge's first guess, and than a native frame's 16 local references.
    Path many = Files.createDirectory(dir.resolve("many"));
    Map<String, Object[]> manyWant = new TreeMap<>();
    for (int i = 0; i < 100; i++) {
      file(many, i + ".mp3", headers.get("mp3"), 1024);
      manyWant.put(i + ".mp3", new Object[] {1024L, "mp3"});
    }
    eq(typedMatches(Qelm.scan(many.toString(), true), manyWant, 0), null, "typed view of 100 files");

    Map<String, Object[]> want = hostileCache(dir, headers);
    eq(typedMatches(Qelm.scan(dir.toString(), false), want, 0), null, "typed view of the hostile-names cache");

    AtomicInteger failures = new AtomicInteger();
    List<String> firstFailure = new ArrayList<>();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 8; t++) {
      Thread th = new Thread(() -> {
        for (int i = 0; i < 50; i++) {
          String wrong = typedMatches(Qelm.scan(dir.toString(), false), want, 0);
          if (wrong != null && failures.getAndIncrement() == 0) {
            synchronized (firstFailure) {
              firstFailure.add(wrong);
            }
          }
        }
      });
      threads.add(th);
      th.start();
    }
    for (Thread th : threads) th.join();
    eq(failures.get(), 0, "typed views from 8 threads wrong " + firstFailure);

    int invalid = HOSTILE_NAMES.length;
    eq(typedMatches(Qelm.scan(dir.toString(), true), want, invalid), null, "typed view of a purging scan");
    eq(typedMatches(Qelm.scan(dir.toString(), true), want, 0), null, "typed view after the purge");

    for (String missing : new String[] {dir.resolve("missing").toString(), "", null}) {
      Qelm.ScanResult none = Qelm.scan(missing, true);
      check(none.getReport() == null && none.getValidCount() == 0 && none.getPurgedCount() == 0
          && none.getTotalBytes() == 0 && none.getFiles().isEmpty(), "typed view without a report: " + none);
    }
    try {
      Qelm.scan(dir.toString(), false).getFiles().clear();
      check(false, "the list of files can be changed");
    } catch (UnsupportedOperationException expected) {
      checks++;
    }
  }

  /** A JSON reader for the test's own view of a report: objects, arrays, strings, integers. */
  private static final class Json {
    private final String s;
    private int at;

    Json(String s) {
      this.s = s;
    }

    Object value() {
      char c = s.charAt(at);
      if (c == '{') {
        Map<String, Object> m = new LinkedHashMap<>();
        at++;
        if (s.charAt(at) != '}') {
          do {
            String key = (String) value();
            expect(':');
            m.put(key, value());
          } while (s.charAt(at++) == ',');
          at--;
        }
        expect('}');
        return m;
      }
      if (c == '[') {
        List<Object> l = new ArrayList<>();
        at++;
        if (s.charAt(at) != ']') {
          do l.add(value()); while (s.charAt(at++) == ',');
          at--;
        }
        expect(']');
        return l;
      }
      if (c == '"') {
        StringBuilder b = new StringBuilder();
        for (at++; s.charAt(at) != '"'; at++) {
          char d = s.charAt(at);
          if (d != '\\') {
            b.append(d);
            continue;
          }
          char e = s.charAt(++at);
          int simple = "\"\\/bfnrt".indexOf(e);
          if (simple >= 0) {
            b.append("\"\\/\b\f\n\r\t".charAt(simple));
          } else {
            check(e == 'u', "JSON escape \\" + e);
            b.append((char) Integer.parseInt(s.substring(at + 1, at + 5), 16));
            at += 4;
          }
        }
        at++;
        return b.toString();
      }
      int start = at;
      while (at < s.length() && (s.charAt(at) == '-' || Character.isDigit(s.charAt(at)))) at++;
      return Long.parseLong(s.substring(start, at));
    }

    private void expect(char c) {
      check(s.charAt(at++) == c, "JSON: '" + c + "' at " + (at - 1) + " of " + s);
    }
  }

  /**
   * Strings that are not Unicode text, or hold a NUL, are refused before any native call: a
   * scan of "cache\uD800" must not purge "cache?", which the caller never named.
   */
  private static void strictStrings(Path dir) throws IOException {
    Path lookalike = Files.createDirectory(dir.resolve("cache?"));
    Path junk = file(lookalike, "junk.bin", "junk".getBytes(StandardCharsets.US_ASCII), 100);
    String base = dir.toString();
    String[] bad = {
      base + "/cache\uD800", // a high surrogate alone
      base + "/cache\uDC00", // a low surrogate alone
      base + "/\uDC00\uD800", // a pair in the wrong order
      base + "/cache\uD800\uD800\uDC00", // a high surrogate before a pair
      base + "/cache\0x", // NUL
    };
    Map<String, Function<String, Object>> calls = new LinkedHashMap<>();
    calls.put("validate", s -> Qelm.validate(s, 0));
    calls.put("validateFile", s -> Qelm.validateFile(s, 0));
    calls.put("scan", s -> Qelm.scan(s, true));
    calls.put("scanDirJson", s -> Qelm.scanDirJson(s, true));
    calls.put("safeFilenameBytes", Qelm::safeFilenameBytes);
    calls.put("safeFilename", Qelm::safeFilename);
    Qelm.validateFile(dir.resolve("missing").toString(), 0);
    for (String s : bad) {
      for (Map.Entry<String, Function<String, Object>> call : calls.entrySet()) {
        refused(() -> call.getValue().apply(s), call.getKey() + " of " + escaped(s));
      }
    }
    eq(Qelm.lastError(), "stat failed", "no refused call reached the library");
    check(Files.exists(junk), "the look-alike directory was not purged");
    refused(() -> Qelm.safeFilenameBytes("https://x/a\uD800b.mp3"), "safe name of a URL with a lone surrogate");
    Files.delete(junk);
    Files.delete(lookalike);
  }

  /** s with surrogates and control characters as \\uXXXX, for messages. */
  private static String escaped(String s) {
    StringBuilder out = new StringBuilder();
    for (char c : s.toCharArray()) {
      if (c < 0x20 || Character.isSurrogate(c)) out.append(String.format("\\u%04X", (int) c));
      else out.append(c);
    }
    return out.toString();
  }

  /** Eight Java threads at once; each result carries its own call's reason. */
  private static void threads(Path dir) throws InterruptedException {
    AtomicInteger failures = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 8; t++) {
      final int id = t;
      Thread th = new Thread(() -> {
        for (int i = 0; i < 200; i++) {
          boolean missing = (i + id) % 2 == 0;
          String path = missing ? dir.resolve("nope").toString() : dir.toString();
          String want = missing ? "stat failed" : "not regular file";
          Qelm.Validation v = Qelm.validate(path, 0);
          if (v.getFormat() != (missing ? -1 : 0) || !want.equals(v.getReason())) failures.incrementAndGet();
          Qelm.validateFile(path, 0);
          if (!want.equals(Qelm.lastError())) failures.incrementAndGet();
          Qelm.ScanResult scan = Qelm.scan(missing ? path : dir.toString(), false);
          if (missing ? !"opendir failed".equals(scan.getReason()) : scan.getReport() == null) {
            failures.incrementAndGet();
          }
          if (!"Song #2.m4a".equals(Qelm.safeFilename("a/Song%20%232.m4a")) || Qelm.selftest() != 0) {
            failures.incrementAndGet();
          }
        }
      });
      threads.add(th);
      th.start();
    }
    for (Thread th : threads) th.join();
    eq(failures.get(), 0, "failures across 8 threads");
  }
}
