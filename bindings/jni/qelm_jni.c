/* JNI bridge for vantrel.dulmora.cache.Qelm: a separate small library that
 * calls the public C interface and releases every string it returns.
 * Paths and URLs cross as UTF-8 byte arrays (not JNI's modified UTF-8), so
 * that every file name survives the trip unchanged. */
#include <jni.h>
#include <stdlib.h>
#include <string.h>

#include "qelm.h"

#define JNI_FN(name) Java_vantrel_dulmora_cache_Qelm_##name

static void throw_oom(JNIEnv *env) {
  jclass oom = (*env)->FindClass(env, "java/lang/OutOfMemoryError");
  if (oom != NULL) (*env)->ThrowNew(env, oom, "qelm: out of native memory");
}

/* A NUL-terminated copy of a Java byte array, or NULL with an exception
 * pending. The Java side has already refused arrays holding a NUL. */
static char *c_string(JNIEnv *env, jbyteArray bytes) {
  jsize len = (*env)->GetArrayLength(env, bytes);
  char *s = malloc((size_t)len + 1);
  if (s == NULL) {
    throw_oom(env);
    return NULL;
  }
  (*env)->GetByteArrayRegion(env, bytes, 0, len, (jbyte *)s);
  s[len] = '\0';
  return s;
}

/* Hands a library heap string to Java as bytes and releases it. */
static jbyteArray take_bytes(JNIEnv *env, char *s) {
  if (s == NULL) return NULL;
  jsize len = (jsize)strlen(s);
  jbyteArray out = (*env)->NewByteArray(env, len);
  if (out != NULL) (*env)->SetByteArrayRegion(env, out, 0, len, (const jbyte *)s);
  qelm_free(s);
  return out;
}

JNIEXPORT jstring JNICALL JNI_FN(nativeVersion)(JNIEnv *env, jclass cls) {
  (void)cls;
  return (*env)->NewStringUTF(env, qelm_version());
}

JNIEXPORT jint JNICALL JNI_FN(abiVersion)(JNIEnv *env, jclass cls) {
  (void)env, (void)cls;
  return qelm_abi_version();
}

JNIEXPORT jstring JNICALL JNI_FN(lastError)(JNIEnv *env, jclass cls) {
  (void)cls;
  return (*env)->NewStringUTF(env, qelm_last_error()); /* fixed ASCII phrases */
}

JNIEXPORT jint JNICALL JNI_FN(nativeHasValidAudioMagic)(JNIEnv *env, jclass cls, jbyteArray header) {
  (void)cls;
  /* Only the first bytes count, and every length from 12 on answers alike. */
  uint8_t buf[16];
  jsize len = (*env)->GetArrayLength(env, header);
  jsize n = len < (jsize)sizeof buf ? len : (jsize)sizeof buf;
  (*env)->GetByteArrayRegion(env, header, 0, n, (jbyte *)buf);
  return qelm_has_valid_audio_magic(buf, (size_t)n);
}

JNIEXPORT jstring JNICALL JNI_FN(formatName)(JNIEnv *env, jclass cls, jint fmt) {
  (void)cls;
  return (*env)->NewStringUTF(env, qelm_format_name(fmt));
}

JNIEXPORT jint JNICALL JNI_FN(nativeValidateFile)(JNIEnv *env, jclass cls, jbyteArray path, jlong min_bytes) {
  (void)cls;
  if (path == NULL) return qelm_validate_file(NULL, min_bytes);
  char *p = c_string(env, path);
  if (p == NULL) return -1;
  int r = qelm_validate_file(p, min_bytes);
  free(p);
  return r;
}

JNIEXPORT jbyteArray JNICALL JNI_FN(nativeScanDirJson)(JNIEnv *env, jclass cls, jbyteArray dir, jboolean purge) {
  (void)cls;
  if (dir == NULL) return take_bytes(env, qelm_scan_dir_json(NULL, purge));
  char *d = c_string(env, dir);
  if (d == NULL) return NULL;
  jbyteArray out = take_bytes(env, qelm_scan_dir_json(d, purge));
  free(d);
  return out;
}

JNIEXPORT jbyteArray JNICALL JNI_FN(nativeSafeFilename)(JNIEnv *env, jclass cls, jbyteArray url) {
  (void)cls;
  char *u = url != NULL ? c_string(env, url) : NULL;
  if (url != NULL && u == NULL) return NULL;
  char *name = qelm_safe_filename(u);
  free(u);
  if (name == NULL) {
    throw_oom(env);
    return NULL;
  }
  return take_bytes(env, name);
}

JNIEXPORT jint JNICALL JNI_FN(validateHttpStatus)(JNIEnv *env, jclass cls, jint status) {
  (void)env, (void)cls;
  return qelm_validate_http_status(status);
}

JNIEXPORT jstring JNICALL JNI_FN(formatBytes)(JNIEnv *env, jclass cls, jlong bytes) {
  (void)cls;
  char buf[QELM_FORMAT_BYTES_MAX];
  if (qelm_format_bytes(bytes, buf, sizeof buf) < 0) return NULL;
  return (*env)->NewStringUTF(env, buf);
}

JNIEXPORT jint JNICALL JNI_FN(selftest)(JNIEnv *env, jclass cls) {
  (void)env, (void)cls;
  return qelm_selftest();
}
