/* Compiles the exported headers as C99 and calls helpers through the shared object. */
#include <string.h>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"

int main(void) {
    const unsigned char abc[3] = {'a', 'b', 'c'};
    QlStatus status;
    status.code = 0;
    if (strcmp(QlVhdVersion(), QLVHD_EXPECTED_VERSION) != 0) return 2;
    return (VHD_Checksum(abc, 3) == 0xFFFFFED9u && status.code == 0) ? 0 : 1;
}
