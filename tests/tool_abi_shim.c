/* Preloaded before the library, this answers qelm_abi_version() with a
 * number qelm-cache was not built for: the tool must refuse to run. */
#include "qelm.h"

int qelm_abi_version(void) { return QELM_ABI_VERSION + 1; }
