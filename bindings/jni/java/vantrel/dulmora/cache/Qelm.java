package vantrel.dulmora.cache;

import java.nio.charset.StandardCharsets;

/**
 * The offline audio cache model, for Java and Kotlin code.
 *
 * <p>Every method may be called from any thread. {@link #lastError()} is kept per thread: it
 * tells why the calling thread's latest {@link #validateFile} or {@link #scanDirJson} call failed
 * ("" after a success). Paths, URLs and names cross as UTF-8 bytes, so every file name survives
 * unchanged. The native library is loaded as "qelm_jni", which depends on
 * libvantrel-dulmora-offline-cache-model.so; package both.
 */
public final class Qelm {
  static {
    System.loadLibrary("qelm_jni");
  }

  private Qelm() {}

  /** Format codes of {@link #hasValidAudioMagic} and {@link #validateFile}. */
  public static final int FORMAT_NONE = 0, FORMAT_M4A = 1, FORMAT_MP3 = 2, FORMAT_AAC = 3,
      FORMAT_FLAC = 4, FORMAT_OGG = 5, FORMAT_WAV = 6;

  /** The library's version text, "1.0.0". */
  public static String version() {
    return nativeVersion();
  }

  /** The library's ABI number. */
  public static native int abiVersion();

  /** The calling thread's last-error text; "" when its last validation or scan succeeded. */
  public static native String lastError();

  /** The format code (0 to 6) of a file's first bytes; 0 below 12 bytes. */
  public static int hasValidAudioMagic(byte[] header) {
    return header == null ? FORMAT_NONE : nativeHasValidAudioMagic(header);
  }

  /** "m4a", "mp3", "aac", "flac", "ogg", "wav" for 1 to 6, else "invalid". */
  public static native String formatName(int fmt);

  /**
   * Validates one cached file: 1 to 6 for a valid file, 0 for an invalid one, -1 when the call
   * failed; {@link #lastError()} says why. {@code minBytes <= 0} means 1024.
   */
  public static int validateFile(String path, long minBytes) {
    return nativeValidateFile(path == null ? null : bytes(path), minBytes);
  }

  /**
   * Scans a cache directory into its JSON report, purging invalid files when asked. Returns null
   * when no report could be made; {@link #lastError()} then says why ("" when the directory was
   * walked, and purged, but the report could not be built).
   */
  public static String scanDirJson(String dir, boolean purgeInvalid) {
    byte[] report = nativeScanDirJson(dir == null ? null : bytes(dir), purgeInvalid);
    return report == null ? null : new String(report, StandardCharsets.UTF_8);
  }

  /** The safe file name of a stream URL, as the bytes the file system gets. */
  public static byte[] safeFilenameBytes(String url) {
    return nativeSafeFilename(url == null ? null : bytes(url));
  }

  /** The safe file name of a stream URL, decoded as UTF-8. */
  public static String safeFilename(String url) {
    return new String(safeFilenameBytes(url), StandardCharsets.UTF_8);
  }

  /** 0 for a status code from 200 to 299, else -1. */
  public static native int validateHttpStatus(int statusCode);

  /** A byte count as short text, such as "14.7 MB". */
  public static native String formatBytes(long bytes);

  /** 0 when the built-in self-test passes, else the failing check's code. */
  public static native int selftest();

  private static byte[] bytes(String s) {
    // A NUL would silently cut the path or URL short on the native side.
    if (s.indexOf('\0') >= 0) throw new IllegalArgumentException("NUL character in argument");
    return s.getBytes(StandardCharsets.UTF_8);
  }

  private static native String nativeVersion();

  private static native int nativeHasValidAudioMagic(byte[] header);

  private static native int nativeValidateFile(byte[] path, long minBytes);

  private static native byte[] nativeScanDirJson(byte[] dir, boolean purge);

  private static native byte[] nativeSafeFilename(byte[] url);
}
