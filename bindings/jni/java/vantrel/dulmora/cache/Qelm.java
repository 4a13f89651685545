package vantrel.dulmora.cache;

import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * The offline audio cache model, for Java and Kotlin code.
 *
 * <p><b>Threads.</b> Every method may be called from any thread. {@link #validate} and {@link
 * #scan} return their outcome together with its reason, read in the same native call: use them
 * from coroutines and anywhere else a caller may resume on another thread. The thin methods
 * {@link #validateFile} and {@link #scanDirJson} leave their reason in {@link #lastError()},
 * which belongs to the native thread that made the call and is only right when read on that same
 * thread before its next validation or scan.
 *
 * <p><b>Results.</b> {@link #scan} gives the scan report both as its JSON text and as values
 * ({@link ScanResult#getValidCount}, {@link ScanResult#getPurgedCount}, {@link
 * ScanResult#getTotalBytes} and {@link ScanResult#getFiles}, a list of {@link CachedFile}), read
 * from that report in the same native call, so that an app needs no JSON parser.
 *
 * <p><b>Strings.</b> Paths, URLs and names cross to the library as their UTF-8 bytes, exactly. A
 * string that is not Unicode text (one that holds an unpaired surrogate, {@code '\uD800'} to
 * {@code '\uDFFF'} without its partner) has no UTF-8 form and is refused with an {@link
 * IllegalArgumentException}, as is one that holds a NUL character; nothing is touched then.
 * Since a Java string names a file by its UTF-8 bytes, a file or directory whose name bytes are
 * not UTF-8 cannot be named from Java (Android file systems allow such names). A scan still
 * walks a directory that holds such files: an invalid one is purged like any other, but a valid
 * one cannot be listed in the report, so the scan then gives no report (reason {@code ""}). On a
 * Linux JVM, java.io and java.nio name files in the encoding of the locale ({@code
 * sun.jnu.encoding}); run under a UTF-8 locale, or they and this class disagree about non-ASCII
 * names. Android always uses UTF-8.
 *
 * <p><b>Native code.</b> The class loads "qelm_jni" (libqelm_jni.so), which needs
 * libvantrel-dulmora-offline-cache-model.so; package both in one directory. The bridge checks at
 * load time that it provides exactly this class's native methods, and otherwise fails the load
 * with an {@link UnsatisfiedLinkError} that names the method.
 */
public final class Qelm {
  static {
    System.loadLibrary("qelm_jni");
  }

  private Qelm() {}

  /** Format codes of {@link #hasValidAudioMagic} and {@link #validate}. */
  public static final int FORMAT_NONE = 0, FORMAT_M4A = 1, FORMAT_MP3 = 2, FORMAT_AAC = 3,
      FORMAT_FLAC = 4, FORMAT_OGG = 5, FORMAT_WAV = 6;

  /** The outcome of one validation and its reason. */
  public static final class Validation {
    private final int format;
    private final String reason;

    Validation(int format, String reason) {
      this.format = format;
      this.reason = reason;
    }

    /** The format code 1 to 6 of a valid file, 0 for an invalid one, -1 when the check failed. */
    public int getFormat() {
      return format;
    }

    /** True for a valid file (format 1 to 6). */
    public boolean isValid() {
      return format > 0;
    }

    /**
     * "" for a valid file; else why not: "empty path", "stat failed", "not regular file", "file
     * below minimum size", "fopen failed" or "unrecognized audio header".
     */
    public String getReason() {
      return reason;
    }

    @Override
    public String toString() {
      return isValid() ? formatName(format) : format + " (" + reason + ")";
    }
  }

  /** One valid file of a scan report. */
  public static final class CachedFile {
    private final String name;
    private final long bytes;
    private final int format;

    CachedFile(String name, long bytes, int format) {
      this.name = name;
      this.bytes = bytes;
      this.format = format;
    }

    /** The file's name in the scanned directory (no directory part). */
    public String getName() {
      return name;
    }

    /** Its size in bytes. */
    public long getBytes() {
      return bytes;
    }

    /** Its format code, {@link #FORMAT_M4A} to {@link #FORMAT_WAV}. */
    public int getFormat() {
      return format;
    }

    /** Its format name: "m4a", "mp3", "aac", "flac", "ogg" or "wav". */
    public String getFormatName() {
      return formatName(format);
    }

    @Override
    public boolean equals(Object o) {
      if (!(o instanceof CachedFile)) return false;
      CachedFile f = (CachedFile) o;
      return name.equals(f.name) && bytes == f.bytes && format == f.format;
    }

    @Override
    public int hashCode() {
      return (name.hashCode() * 31 + Long.hashCode(bytes)) * 31 + format;
    }

    @Override
    public String toString() {
      return name + " (" + bytes + " bytes, " + getFormatName() + ")";
    }
  }

  /**
   * The outcome of one scan: its report, as JSON text and as values, or the reason there is none.
   * Both views come from the same scan, read in the call that made it.
   */
  public static final class ScanResult {
    private final String report;
    private final String reason;
    private final int validCount;
    private final int purgedCount;
    private final long totalBytes;
    private final List<CachedFile> files;

    ScanResult(String report, String reason, Object[] typed) {
      this.report = report;
      this.reason = reason;
      if (report == null) {
        validCount = purgedCount = 0;
        totalBytes = 0;
        files = Collections.emptyList();
        return;
      }
      long[] counts = (long[]) typed[0];
      byte[][] names = (byte[][]) typed[1];
      long[] sizes = (long[]) typed[2];
      int[] formats = (int[]) typed[3];
      validCount = Math.toIntExact(counts[0]);
      purgedCount = Math.toIntExact(counts[1]);
      totalBytes = counts[2];
      CachedFile[] listed = new CachedFile[names.length];
      for (int i = 0; i < listed.length; i++) {
        // A listed name is UTF-8: the library gives no report otherwise.
        listed[i] = new CachedFile(new String(names[i], StandardCharsets.UTF_8), sizes[i], formats[i]);
      }
      files = Collections.unmodifiableList(Arrays.asList(listed));
    }

    /**
     * The JSON report, {@code {"validCount":N,"purgedCount":N,"totalBytes":N,"files":[...]}}, or
     * null when there is none.
     */
    public String getReport() {
      return report;
    }

    /**
     * "" with a report. Without one: "empty dir_path" or "opendir failed" (nothing was touched),
     * or "" when the directory was walked, and purged if asked, but no report could be built (a
     * valid file's name is not UTF-8, or memory ran out).
     */
    public String getReason() {
      return reason;
    }

    /** The number of valid files listed; 0 without a report. */
    public int getValidCount() {
      return validCount;
    }

    /** The number of invalid files the scan removed; 0 without a report, even after a purge. */
    public int getPurgedCount() {
      return purgedCount;
    }

    /** The sum of the listed files' sizes (saturating); 0 without a report. */
    public long getTotalBytes() {
      return totalBytes;
    }

    /** The valid files, in the report's order (unmodifiable); empty without a report. */
    public List<CachedFile> getFiles() {
      return files;
    }

    @Override
    public String toString() {
      return report != null ? report : "no report (" + reason + ")";
    }
  }

  /** The library's version text, "1.0.0". */
  public static native String version();

  /** The library's ABI number. */
  public static native int abiVersion();

  /**
   * The calling native thread's last-error text: the reason its latest {@link #validateFile} or
   * {@link #scanDirJson} left, "" after a success. Prefer {@link #validate} and {@link #scan},
   * whose results carry their reason.
   */
  public static native String lastError();

  /** The format code (0 to 6) of a file's first bytes; 0 below 12 bytes or for null. */
  public static int hasValidAudioMagic(byte[] header) {
    return header == null ? FORMAT_NONE : nativeHasValidAudioMagic(header);
  }

  /** "m4a", "mp3", "aac", "flac", "ogg", "wav" for 1 to 6, else "invalid". */
  public static native String formatName(int fmt);

  /**
   * Validates one cached file: a regular file (links followed) of at least {@code minBytes} bytes
   * ({@code minBytes <= 0} means 1024) with a recognized audio header. Reads at most 64 bytes.
   *
   * @throws IllegalArgumentException when the path holds an unpaired surrogate or a NUL
   */
  public static Validation validate(String path, long minBytes) {
    String[] reason = new String[1];
    int format = nativeValidateFile(utf8(path), minBytes, reason);
    return new Validation(format, reason[0]);
  }

  /**
   * {@link #validate}'s format code alone: 1 to 6 valid, 0 invalid, -1 failed; the reason is left
   * in {@link #lastError()}.
   *
   * @throws IllegalArgumentException when the path holds an unpaired surrogate or a NUL
   */
  public static int validateFile(String path, long minBytes) {
    return nativeValidateFile(utf8(path), minBytes, null);
  }

  /**
   * Scans one cache directory (not recursively) into its JSON report; with {@code purgeInvalid},
   * removes the visible regular files it found invalid. Names beginning with '.' are never
   * examined, listed or removed.
   *
   * @throws IllegalArgumentException when the path holds an unpaired surrogate or a NUL; nothing
   *     is touched then
   */
  public static ScanResult scan(String dir, boolean purgeInvalid) {
    String[] reason = new String[1];
    Object[] typed = new Object[4];
    byte[] report = nativeScanDirJson(utf8(dir), purgeInvalid, reason, typed);
    return new ScanResult(report == null ? null : new String(report, StandardCharsets.UTF_8), reason[0], typed);
  }

  /**
   * {@link #scan}'s report alone, or null; the reason is left in {@link #lastError()}.
   *
   * @throws IllegalArgumentException when the path holds an unpaired surrogate or a NUL; nothing
   *     is touched then
   */
  public static String scanDirJson(String dir, boolean purgeInvalid) {
    byte[] report = nativeScanDirJson(utf8(dir), purgeInvalid, null, null);
    return report == null ? null : new String(report, StandardCharsets.UTF_8);
  }

  /**
   * The safe file name of a stream URL, as the bytes the file system gets (at most 255;
   * "track.m4a" when nothing usable remains, also for null). Percent-escapes can make bytes that
   * are not UTF-8, such as "%FF".
   *
   * @throws IllegalArgumentException when the URL holds an unpaired surrogate or a NUL
   */
  public static byte[] safeFilenameBytes(String url) {
    return nativeSafeFilename(utf8(url));
  }

  /**
   * The safe file name of a stream URL as a string.
   *
   * @throws IllegalArgumentException when the URL holds an unpaired surrogate or a NUL, or when
   *     the name is not UTF-8 (Java cannot name such a file; see {@link #safeFilenameBytes})
   */
  public static String safeFilename(String url) {
    byte[] name = safeFilenameBytes(url);
    try {
      return StandardCharsets.UTF_8.newDecoder().decode(ByteBuffer.wrap(name)).toString();
    } catch (CharacterCodingException e) {
      throw new IllegalArgumentException("the safe file name of this URL is not UTF-8", e);
    }
  }

  /** 0 for a status code from 200 to 299, else -1. */
  public static native int validateHttpStatus(int statusCode);

  /** A byte count as short text, such as "14.7 MB". */
  public static native String formatBytes(long bytes);

  /** 0 when the built-in self-test passes, else the failing check's code. */
  public static native int selftest();

  /**
   * The UTF-8 bytes of s (null stays null). Refuses what UTF-8 cannot carry exactly: an unpaired
   * surrogate would become '?', and a NUL would cut the text short on the native side.
   */
  private static byte[] utf8(String s) {
    if (s == null) return null;
    for (int i = 0, n = s.length(); i < n; i++) {
      char c = s.charAt(i);
      if (c == '\0') throw new IllegalArgumentException("NUL character at index " + i);
      if (Character.isHighSurrogate(c) && i + 1 < n && Character.isLowSurrogate(s.charAt(i + 1))) {
        i++;
      } else if (Character.isSurrogate(c)) {
        throw new IllegalArgumentException(
            String.format("unpaired surrogate U+%04X at index %d: not Unicode text", (int) c, i));
      }
    }
    return s.getBytes(StandardCharsets.UTF_8);
  }

  private static native int nativeHasValidAudioMagic(byte[] header);

  private static native int nativeValidateFile(byte[] path, long minBytes, String[] reason);

  /**
   * The report's bytes, the reason in reason[0] (when reason is not null), and, with a report and
   * typed not null, its values in typed[0..3]: long[] {validCount, purgedCount, totalBytes},
   * byte[][] names (UTF-8), long[] sizes, int[] format codes.
   */
  private static native byte[] nativeScanDirJson(byte[] dir, boolean purge, String[] reason, Object[] typed);

  private static native byte[] nativeSafeFilename(byte[] url);
}
