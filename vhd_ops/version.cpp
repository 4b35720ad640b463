#include "vhd_ops/vhd_ops.h"

// The version is set once, in the CMake project, and handed in as a definition.
const char *QlVhdVersion(void) { return QLVHD_VERSION_STRING; }
