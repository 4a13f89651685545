/* JNI bridge for vantrel.dulmora.cache.Qelm: a separate small library that
 * calls the public C interface and releases every string it returns.
 *
 * JNI_OnLoad registers every native method of the class and fails the load
 * when the class and this bridge disagree about them, so that a jar and a
 * bridge from different builds fail at System.loadLibrary rather than at
 * the first call of the one method that differs. JNI_OnLoad is the only
 * symbol this library exports (qelm_jni.map).
 *
 * Paths and URLs cross as UTF-8 byte arrays (not JNI's modified UTF-8),
 * which the Java class has checked: well-formed, no NUL. */
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __ANDROID__
#include <dlfcn.h>
#endif

#include "qelm.h"
#include "qelm_jni_report.h"

#define QELM_JAVA_CLASS "vantrel/dulmora/cache/Qelm"
#define QELM_JAVA_CLASS_DOTTED "vantrel.dulmora.cache.Qelm"

static void throw_oom(JNIEnv *env) {
  jclass oom = (*env)->FindClass(env, "java/lang/OutOfMemoryError");
  if (oom != NULL) (*env)->ThrowNew(env, oom, "qelm: out of native memory");
}

/* A NUL-terminated copy of a Java byte array, or NULL with an exception
 * pending. */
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

/* Stores the calling thread's last-error text in reason[0] when reason is
 * not NULL. Called in the same native call as the function that set the
 * text, so that the reason is that call's whichever thread Java resumes
 * on. Returns 0, or -1 with an exception pending. */
static int put_reason(JNIEnv *env, jobjectArray reason) {
  if (reason == NULL) return 0;
  jstring text = (*env)->NewStringUTF(env, qelm_last_error()); /* fixed ASCII phrases */
  if (text == NULL) return -1;
  (*env)->SetObjectArrayElement(env, reason, 0, text);
  (*env)->DeleteLocalRef(env, text);
  return (*env)->ExceptionCheck(env) ? -1 : 0;
}

static jstring version(JNIEnv *env, jclass cls) {
  (void)cls;
  return (*env)->NewStringUTF(env, qelm_version());
}

static jint abi_version(JNIEnv *env, jclass cls) {
  (void)env, (void)cls;
  return qelm_abi_version();
}

static jstring last_error(JNIEnv *env, jclass cls) {
  (void)cls;
  return (*env)->NewStringUTF(env, qelm_last_error());
}

static jint has_valid_audio_magic(JNIEnv *env, jclass cls, jbyteArray header) {
  (void)cls;
  /* Only the first bytes count, and every length from 12 on answers alike. */
  uint8_t buf[16];
  jsize len = (*env)->GetArrayLength(env, header);
  jsize n = len < (jsize)sizeof buf ? len : (jsize)sizeof buf;
  (*env)->GetByteArrayRegion(env, header, 0, n, (jbyte *)buf);
  return qelm_has_valid_audio_magic(buf, (size_t)n);
}

static jstring format_name(JNIEnv *env, jclass cls, jint fmt) {
  (void)cls;
  return (*env)->NewStringUTF(env, qelm_format_name(fmt));
}

static jint validate_file(JNIEnv *env, jclass cls, jbyteArray path, jlong min_bytes, jobjectArray reason) {
  (void)cls;
  char *p = NULL;
  if (path != NULL && (p = c_string(env, path)) == NULL) return -1;
  int r = qelm_validate_file(p, min_bytes);
  free(p);
  put_reason(env, reason);
  return r;
}

/* The reader's counts and sizes are Java's long, its codes Java's int. */
_Static_assert(sizeof(jlong) == sizeof(int64_t) && sizeof(jint) == sizeof(int32_t),
               "jlong and jint are 64 and 32 bits");

/* Java arrays of t in typed[0..3]: long[] {validCount, purgedCount,
 * totalBytes}, byte[][] names, long[] sizes, int[] format codes. Returns 0,
 * or -1 with an exception pending. */
static int put_typed(JNIEnv *env, const qelm_typed_report *t, jobjectArray typed) {
  if ((*env)->PushLocalFrame(env, 8) != 0) return -1;
  int status = -1;
  jsize n = (jsize)t->count;
  jlongArray counts = (*env)->NewLongArray(env, 3);
  jclass byte_array = counts != NULL ? (*env)->FindClass(env, "[B") : NULL;
  jobjectArray names = byte_array != NULL ? (*env)->NewObjectArray(env, n, byte_array, NULL) : NULL;
  jlongArray sizes = names != NULL ? (*env)->NewLongArray(env, n) : NULL;
  jintArray formats = sizes != NULL ? (*env)->NewIntArray(env, n) : NULL;
  if (formats == NULL) goto done;
  (*env)->SetLongArrayRegion(env, counts, 0, 3, (const jlong *)t->counts);
  if (n > 0) {
    (*env)->SetLongArrayRegion(env, sizes, 0, n, (const jlong *)t->sizes);
    (*env)->SetIntArrayRegion(env, formats, 0, n, (const jint *)t->formats);
  }
  for (jsize i = 0; i < n; i++) {
    jsize len = (jsize)t->name_len[i];
    jbyteArray name = (*env)->NewByteArray(env, len);
    if (name == NULL) goto done;
    (*env)->SetByteArrayRegion(env, name, 0, len, (const jbyte *)(t->names + t->name_at[i]));
    (*env)->SetObjectArrayElement(env, names, i, name);
    (*env)->DeleteLocalRef(env, name);
  }
  (*env)->SetObjectArrayElement(env, typed, 0, counts);
  (*env)->SetObjectArrayElement(env, typed, 1, names);
  (*env)->SetObjectArrayElement(env, typed, 2, sizes);
  (*env)->SetObjectArrayElement(env, typed, 3, formats);
  status = (*env)->ExceptionCheck(env) ? -1 : 0;
done:
  (*env)->PopLocalFrame(env, NULL);
  return status;
}

/* The typed view of report into typed. Returns 0, or -1 with an exception
 * pending. */
static int put_typed_report(JNIEnv *env, const char *report, jobjectArray typed) {
  qelm_typed_report t;
  memset(&t, 0, sizeof t);
  int status = -1;
  if (qelm_typed_report_read(report, &t)) {
    status = put_typed(env, &t, typed);
  } else if (t.out_of_memory) {
    throw_oom(env);
  } else {
    jclass error = (*env)->FindClass(env, "java/lang/IllegalStateException");
    if (error != NULL) {
      (*env)->ThrowNew(env, error,
                       "qelm_jni: the library's scan report is not in the form the bridge reads (the library and "
                       "the bridge come from different builds?)");
      (*env)->DeleteLocalRef(env, error);
    }
  }
  qelm_typed_report_free(&t);
  return status;
}

static jbyteArray scan_dir_json(JNIEnv *env, jclass cls, jbyteArray dir, jboolean purge, jobjectArray reason,
                                jobjectArray typed) {
  (void)cls;
  char *d = NULL;
  if (dir != NULL && (d = c_string(env, dir)) == NULL) return NULL;
  char *report = qelm_scan_dir_json(d, purge);
  free(d);
  if (put_reason(env, reason) != 0 || (report != NULL && typed != NULL && put_typed_report(env, report, typed) != 0)) {
    qelm_free(report);
    return NULL;
  }
  return take_bytes(env, report);
}

static jbyteArray safe_filename(JNIEnv *env, jclass cls, jbyteArray url) {
  (void)cls;
  char *u = NULL;
  if (url != NULL && (u = c_string(env, url)) == NULL) return NULL;
  char *name = qelm_safe_filename(u);
  free(u);
  if (name == NULL) {
    throw_oom(env);
    return NULL;
  }
  return take_bytes(env, name);
}

static jint validate_http_status(JNIEnv *env, jclass cls, jint status) {
  (void)env, (void)cls;
  return qelm_validate_http_status(status);
}

static jstring format_bytes(JNIEnv *env, jclass cls, jlong bytes) {
  (void)cls;
  char buf[QELM_FORMAT_BYTES_MAX];
  if (qelm_format_bytes(bytes, buf, sizeof buf) < 0) return NULL;
  return (*env)->NewStringUTF(env, buf);
}

static jint selftest(JNIEnv *env, jclass cls) {
  (void)env, (void)cls;
  return qelm_selftest();
}

/* JNI takes the functions as void *, a conversion that ISO C leaves to the
 * platform and POSIX (as for dlsym) defines. */
#define NATIVE(name, signature, fn) \
  { name, signature, __extension__(void *)(fn) }

/* Every native method of the class, by name and JNI signature. */
static const JNINativeMethod kNatives[] = {
    NATIVE("version", "()Ljava/lang/String;", version),
    NATIVE("abiVersion", "()I", abi_version),
    NATIVE("lastError", "()Ljava/lang/String;", last_error),
    NATIVE("nativeHasValidAudioMagic", "([B)I", has_valid_audio_magic),
    NATIVE("formatName", "(I)Ljava/lang/String;", format_name),
    NATIVE("nativeValidateFile", "([BJ[Ljava/lang/String;)I", validate_file),
    NATIVE("nativeScanDirJson", "([BZ[Ljava/lang/String;[Ljava/lang/Object;)[B", scan_dir_json),
    NATIVE("nativeSafeFilename", "([B)[B", safe_filename),
    NATIVE("validateHttpStatus", "(I)I", validate_http_status),
    NATIVE("formatBytes", "(J)Ljava/lang/String;", format_bytes),
    NATIVE("selftest", "()I", selftest),
};
enum { kNativeCount = sizeof kNatives / sizeof kNatives[0] };

/* Fails the load with the reason why: System.loadLibrary throws an
 * UnsatisfiedLinkError with this message. Android's runtime throws its own
 * "JNI_ERR returned from JNI_OnLoad" instead, so there the message goes to
 * the log as well. */
#ifdef __ANDROID__
/* Android's runtime reports a failed JNI_OnLoad only as "JNI_ERR returned
 * from JNI_OnLoad", so the reason also goes to logcat. liblog is in every
 * app process already; looking it up at run time keeps the bridge's NEEDED
 * entries to the C library, libdl and the library. */
static void log_error(const char *msg) {
  enum { kAndroidLogError = 6 }; /* ANDROID_LOG_ERROR */
  int (*write_log)(int, const char *, const char *);
  *(void **)&write_log = dlsym(RTLD_DEFAULT, "__android_log_write");
  if (write_log != NULL) write_log(kAndroidLogError, "qelm_jni", msg);
}
#endif

static jint fail_load(JNIEnv *env, jclass cls, const char *msg) {
  (*env)->ExceptionClear(env);
  if (cls != NULL) (*env)->UnregisterNatives(env, cls);
#ifdef __ANDROID__
  log_error(msg);
#endif
  jclass error = (*env)->FindClass(env, "java/lang/UnsatisfiedLinkError");
  if (error != NULL) (*env)->ThrowNew(env, error, msg);
  return JNI_ERR;
}

#define MISMATCH "libqelm_jni.so does not match class " QELM_JAVA_CLASS_DOTTED ": "
#define DIFFERENT_BUILDS " (the Java class and the bridge come from different builds)"

static int is_registered_name(const char *name) {
  for (int i = 0; i < kNativeCount; i++)
    if (strcmp(kNatives[i].name, name) == 0) return 1;
  return 0;
}

/* Looks through the class's declared methods for native ones that the
 * bridge does not provide. Returns 1 with desc saying what differs: the
 * first native method of an unknown name (as Method.toString() shows it),
 * or else a count that differs (an overload of a known name). Returns 0
 * when the class's native methods are exactly kNatives, -1 with an
 * exception pending. */
static int find_unprovided_native(JNIEnv *env, jclass cls, char *desc, size_t desc_len) {
  if ((*env)->PushLocalFrame(env, 16) != 0) return -1;
  int found = -1;
  jclass class_class = (*env)->GetObjectClass(env, cls);
  jclass method_class = (*env)->FindClass(env, "java/lang/reflect/Method");
  if (method_class == NULL) goto done;
  const char *kString = "()Ljava/lang/String;";
  jmethodID declared = (*env)->GetMethodID(env, class_class, "getDeclaredMethods", "()[Ljava/lang/reflect/Method;");
  jmethodID modifiers = declared ? (*env)->GetMethodID(env, method_class, "getModifiers", "()I") : NULL;
  jmethodID get_name = modifiers ? (*env)->GetMethodID(env, method_class, "getName", kString) : NULL;
  jmethodID to_string = get_name ? (*env)->GetMethodID(env, method_class, "toString", kString) : NULL;
  if (to_string == NULL) goto done;
  jobjectArray methods = (*env)->CallObjectMethod(env, cls, declared);
  if ((*env)->ExceptionCheck(env)) goto done;

  const jint kNativeModifier = 0x0100; /* java.lang.reflect.Modifier.NATIVE */
  int natives = 0;
  jsize count = (*env)->GetArrayLength(env, methods);
  for (jsize i = 0; i < count; i++) {
    jobject method = (*env)->GetObjectArrayElement(env, methods, i);
    if (method == NULL) goto done;
    jint mods = (*env)->CallIntMethod(env, method, modifiers);
    if ((*env)->ExceptionCheck(env)) goto done;
    if (mods & kNativeModifier) {
      natives++;
      jstring name = (*env)->CallObjectMethod(env, method, get_name);
      if ((*env)->ExceptionCheck(env)) goto done;
      const char *chars = (*env)->GetStringUTFChars(env, name, NULL);
      if (chars == NULL) goto done;
      int known = is_registered_name(chars);
      (*env)->ReleaseStringUTFChars(env, name, chars);
      (*env)->DeleteLocalRef(env, name);
      if (!known) {
        jstring text = (*env)->CallObjectMethod(env, method, to_string);
        if ((*env)->ExceptionCheck(env)) goto done;
        const char *shown = (*env)->GetStringUTFChars(env, text, NULL);
        if (shown == NULL) goto done;
        snprintf(desc, desc_len, MISMATCH "the class declares %s, which the bridge does not provide" DIFFERENT_BUILDS,
                 shown);
        (*env)->ReleaseStringUTFChars(env, text, shown);
        found = 1;
        goto done;
      }
    }
    (*env)->DeleteLocalRef(env, method);
  }
  found = natives != kNativeCount;
  if (found)
    snprintf(desc, desc_len, MISMATCH "the class declares %d native methods, the bridge provides %d" DIFFERENT_BUILDS,
             natives, (int)kNativeCount);
done:
  (*env)->PopLocalFrame(env, NULL);
  return found;
}

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *reserved) {
  (void)reserved;
  JNIEnv *env;
  if ((*vm)->GetEnv(vm, (void **)&env, JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;

  jclass cls = (*env)->FindClass(env, QELM_JAVA_CLASS);
  if (cls == NULL)
    return fail_load(env, NULL,
                     "libqelm_jni.so: class " QELM_JAVA_CLASS_DOTTED " not found by the class loader that loads it");

  char what[768];
  /* One at a time, so that a failure names its method. */
  for (int i = 0; i < kNativeCount; i++) {
    if ((*env)->RegisterNatives(env, cls, &kNatives[i], 1) != 0) {
      snprintf(what, sizeof what, MISMATCH "the class has no native method %s%s" DIFFERENT_BUILDS, kNatives[i].name,
               kNatives[i].signature);
      return fail_load(env, cls, what);
    }
  }
  switch (find_unprovided_native(env, cls, what, sizeof what)) {
    case 0:
      break;
    case 1:
      return fail_load(env, cls, what);
    default:
      return fail_load(env, cls,
                       "libqelm_jni.so: the native methods of class " QELM_JAVA_CLASS_DOTTED " could not be listed");
  }
  (*env)->DeleteLocalRef(env, cls);
  return JNI_VERSION_1_6;
}
