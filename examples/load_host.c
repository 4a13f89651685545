/* Loads the library by its soname, as the app does, and asks it who it is.
 * Written in C to show that the public header serves C hosts. */
#define _GNU_SOURCE /* dlvsym */
#include <dlfcn.h>
#include <stdio.h>

#include "qelm.h"

#define QELM_SONAME "libvantrel-dulmora-offline-cache-model.so"

int main(void) {
  void *lib = dlopen(QELM_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "load_host: %s\n", dlerror());
    return 1;
  }
  const char *(*version)(void) = (const char *(*)(void))dlvsym(lib, "qelm_version", "QELM_1.0");
  int (*abi)(void) = (int (*)(void))dlvsym(lib, "qelm_abi_version", "QELM_1.0");
  int (*selftest)(void) = (int (*)(void))dlvsym(lib, "qelm_selftest", "QELM_1.0");
  if (version == NULL || abi == NULL || selftest == NULL) {
    fprintf(stderr, "load_host: missing symbol at QELM_1.0\n");
    dlclose(lib);
    return 1;
  }
  int verdict = selftest();
  printf("loaded %s\nversion %s, ABI %d, self-test %s (%d)\n", QELM_SONAME, version(), abi(),
         verdict == 0 ? "passed" : "FAILED", verdict);
  dlclose(lib);
  return verdict == 0 ? 0 : 1;
}
