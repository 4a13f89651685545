// Preloaded into a run of qelm-cache, this arms the interposer qelm_sys_hook
// for the tool's one thread before main, from the environment (each NAMES
// is one or more file names separated by '/', which no name holds):
//   QELM_TOOL_EIO_READS=NAMES    every read of a file so named fails with
//                                EIO, as on a disk whose sectors under that
//                                file have gone bad (a link to it reads the
//                                same file, and fails alike)
//   QELM_TOOL_EPERM_OPENS=NAMES  every open of a file so named fails with
//                                EPERM, as an on-access scanner or a
//                                security module refuses it
//   QELM_TOOL_NO_LINKS=1         renameat2's flags and hard links are
//                                refused, as on exFAT through FUSE
#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "sys_hook.h"

namespace {

void add_faults(std::vector<qelm_sys::Fault> *faults, const char *variable, qelm_sys::Call call, int err) {
  const char *names = getenv(variable);
  if (names == nullptr) return;
  const std::string all = names;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('/', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) faults->push_back(qelm_sys::Fault{call, 1, err, qelm_sys::kForever, all.substr(at, end - at)});
    at = end + 1;
  }
}

__attribute__((constructor)) void arm_from_environment() {
  std::vector<qelm_sys::Fault> faults;
  add_faults(&faults, "QELM_TOOL_EIO_READS", qelm_sys::Call::kRead, EIO);
  add_faults(&faults, "QELM_TOOL_EPERM_OPENS", qelm_sys::Call::kOpenat, EPERM);
  const char *no_links = getenv("QELM_TOOL_NO_LINKS");
  if (no_links != nullptr && no_links[0] == '1') {
    faults.push_back(qelm_sys::Fault{qelm_sys::Call::kRenameat2, 1, EINVAL, qelm_sys::kForever});
    faults.push_back(qelm_sys::Fault{qelm_sys::Call::kLinkat, 1, EPERM, qelm_sys::kForever});
  }
  if (!faults.empty()) qelm_sys::arm(faults);
}

}  // namespace
