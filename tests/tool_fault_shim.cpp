// Preloaded into a run of qelm-cache, this arms the interposer qelm_sys_hook
// for the tool's one thread before main, from the environment:
//   QELM_TOOL_EIO_READS=NAME   every read of a file named NAME fails with
//                              EIO, as on a disk whose sectors under that
//                              file have gone bad (a link to it reads the
//                              same file, and fails alike)
#include <errno.h>
#include <stdlib.h>

#include "sys_hook.h"

namespace {

__attribute__((constructor)) void arm_from_environment() {
  const char *name = getenv("QELM_TOOL_EIO_READS");
  if (name != nullptr && name[0] != '\0')
    qelm_sys::arm({qelm_sys::Fault{qelm_sys::Call::kRead, 1, EIO, qelm_sys::kForever, name}});
}

}  // namespace
