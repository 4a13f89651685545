import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import vantrel.dulmora.cache.Qelm;

/** Exercises every function of the binding in a JVM; exits non-zero on the first failure. */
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

  private static final byte[] M4A = {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '};

  private static Path file(Path dir, String name, byte[] head, long size) throws IOException {
    Path p = dir.resolve(name);
    try (RandomAccessFile f = new RandomAccessFile(p.toFile(), "rw")) {
      f.write(head);
      f.setLength(size);
    }
    return p;
  }

  public static void main(String[] args) throws Exception {
    Path dir = Files.createTempDirectory("qelm-jni");
    try {
      run(dir);
    } finally {
      try (var walk = Files.walk(dir)) {
        walk.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
      }
    }
    System.out.println("jni: " + checks + " passed, 0 failed");
  }

  private static void run(Path dir) throws Exception {
    eq(Qelm.version(), "1.0.0", "version");
    eq(Qelm.abiVersion(), 1, "abi");
    eq(Qelm.lastError(), "", "last error before any call");

    eq(Qelm.hasValidAudioMagic(M4A), Qelm.FORMAT_M4A, "sniff m4a");
    eq(Qelm.hasValidAudioMagic("<!DOCTYPE ht".getBytes(StandardCharsets.US_ASCII)), 0, "sniff html");
    eq(Qelm.hasValidAudioMagic(new byte[11]), 0, "sniff short");
    eq(Qelm.hasValidAudioMagic(null), 0, "sniff null");
    eq(Qelm.formatName(4), "flac", "format name");
    eq(Qelm.formatName(99), "invalid", "format name out of range");

    Path valid = file(dir, "caf\u00e9 \uD83C\uDFB5.m4a", M4A, 2048);
    file(dir, "junk.bin", "junk".getBytes(StandardCharsets.US_ASCII), 100);
    eq(Qelm.validateFile(valid.toString(), 0), 1, "validate valid file");
    eq(Qelm.lastError(), "", "last error after success");
    eq(Qelm.validateFile(dir.resolve("missing").toString(), 0), -1, "validate missing");
    eq(Qelm.lastError(), "stat failed", "last error after missing");
    eq(Qelm.validateFile(null, 0), -1, "validate null");
    eq(Qelm.lastError(), "empty path", "last error after null");
    eq(Qelm.validateFile(dir.toString(), 0), 0, "validate directory");
    eq(Qelm.lastError(), "not regular file", "last error after directory");
    try {
      Qelm.validateFile(valid + "\0x", 0);
      check(false, "a NUL in a path must be refused");
    } catch (IllegalArgumentException expected) {
      checks++;
    }

    String report = Qelm.scanDirJson(dir.toString(), false);
    check(report != null && report.startsWith("{\"validCount\":1,\"purgedCount\":0,\"totalBytes\":2048,"),
        "scan report: " + report);
    check(report.contains("\"name\":\"caf\u00e9 \uD83C\uDFB5.m4a\""), "non-ASCII name survives: " + report);
    eq(Qelm.lastError(), "", "last error after scan");
    eq(Qelm.scanDirJson(dir.resolve("missing").toString(), false), null, "scan missing");
    eq(Qelm.lastError(), "opendir failed", "last error after scan of missing");
    eq(Qelm.scanDirJson("", false), null, "scan empty path");
    eq(Qelm.lastError(), "empty dir_path", "last error after empty path");
    eq(Qelm.scanDirJson(null, true), null, "scan null");
    String purged = Qelm.scanDirJson(dir.toString(), true);
    check(purged != null && purged.contains("\"purgedCount\":1"), "purging scan: " + purged);
    check(!Files.exists(dir.resolve("junk.bin")), "junk purged");
    check(Files.exists(valid), "valid file kept");

    eq(Qelm.safeFilename("https://cdn.example.org/music/Song%20%232.m4a?v=1"), "Song #2.m4a", "safe name");
    eq(Qelm.safeFilename(null), "track.m4a", "safe name of null");
    eq(Qelm.safeFilename("https://h/a%C3%A9.ogg"), "a\u00e9.ogg", "safe name UTF-8");
    byte[] raw = Qelm.safeFilenameBytes("https://h/a%FF");
    check(raw.length == 2 && raw[0] == 'a' && raw[1] == (byte) 0xFF, "safe name bytes");

    eq(Qelm.validateHttpStatus(204), 0, "http 204");
    eq(Qelm.validateHttpStatus(404), -1, "http 404");
    eq(Qelm.formatBytes(15369751L), "14.7 MB", "format bytes");
    eq(Qelm.formatBytes(Long.MAX_VALUE), "8589934592.00 GB", "format bytes max");
    eq(Qelm.formatBytes(-5), "0 B", "format bytes negative");
    eq(Qelm.selftest(), 0, "selftest");

    // Each Java thread has its own last-error text.
    AtomicInteger failures = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 8; t++) {
      final int id = t;
      Thread th = new Thread(() -> {
        for (int i = 0; i < 200; i++) {
          boolean missing = (i + id) % 2 == 0;
          Qelm.validateFile(missing ? dir.resolve("nope").toString() : dir.toString(), 0);
          String want = missing ? "stat failed" : "not regular file";
          if (!want.equals(Qelm.lastError())) failures.incrementAndGet();
          if (Qelm.scanDirJson(dir.toString(), false) == null || !"".equals(Qelm.lastError())) {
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
