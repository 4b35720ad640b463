/* Compiles the exported header as C99 and calls a helper through the shared object. */
#include "qlvhd/qlvhd.h"

int main(void) {
    const unsigned char abc[3] = {'a', 'b', 'c'};
    QlStatus status;
    status.code = 0;
    return (VHD_Checksum(abc, 3) == 0xFFFFFED9u && status.code == 0) ? 0 : 1;
}
