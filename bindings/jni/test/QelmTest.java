import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Function;
import vantrel.dulmora.cache.Qelm;

/**
 * Exercises every method of the binding in a JVM, through its public API only; exits non-zero on
 * the first failure. The format headers come from the table named by -Dqelm.audioHeaders.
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
    check(headers.size() == 6, "six formats in " + table + ": " + headers.keySet());
    return headers;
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
