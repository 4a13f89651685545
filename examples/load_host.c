/* Loads the library by its soname, as the app does, checks that it speaks
 * the ABI of the header this host was built with, and asks it who it is.
 * Written in C to show that the public header serves C hosts. */
#define _GNU_SOURCE /* dlvsym */
#include <dlfcn.h>
#include <stdio.h>

#include "qelm.h"

/* dlvsym returns an object pointer; POSIX lets it be read as a function
 * pointer through memory. */
static void *find(void *lib, const char *name) { return dlvsym(lib, name, "QELM_1.0"); }
#define BIND(fn, lib, name) (*(void **)&(fn) = find(lib, name))

int main(void) {
  void *lib = dlopen(QELM_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "load_host: %s\n", dlerror());
    return 1;
  }
  const char *(*version)(void);
  int (*abi)(void);
  int (*selftest)(void);
  if (BIND(version, lib, "qelm_version") == NULL || BIND(abi, lib, "qelm_abi_version") == NULL ||
      BIND(selftest, lib, "qelm_selftest") == NULL) {
    fprintf(stderr, "load_host: missing symbol at QELM_1.0\n");
    dlclose(lib);
    return 1;
  }
  if (abi() != QELM_ABI_VERSION) {
    fprintf(stderr, "load_host: the library speaks ABI %d, this host was built for ABI %d\n", abi(), QELM_ABI_VERSION);
    dlclose(lib);
    return 1;
  }
  int verdict = selftest();
  printf("loaded %s\nversion %s, ABI %d, self-test %s (%d)\n", QELM_SONAME, version(), abi(),
         verdict == 0 ? "passed" : "FAILED", verdict);
  dlclose(lib);
  return verdict == 0 ? 0 : 1;
}
