/* The public header compiles as strict C, and its constants have their documented values. */
#include "Karvello_API2.h"

_Static_assert(FRAME_HEAD == 0x55, "head byte");
_Static_assert(FRAME_BUFFER_SIZE == 1025, "frame buffer");
_Static_assert(FLAG_SECURE == 0x80 && FLAG_ADDRESS == 0x40, "flag bits");

int karvello_header_check(void) {
    return FRAME_BUFFER_SIZE;
}
