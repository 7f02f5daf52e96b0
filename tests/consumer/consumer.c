/* A library user's program, built outside the tree against the installed header and library
 * only. It checks that the header is the release it was built for, sets the output power of
 * the reader on DEVICE, reads it back, and prints it. */
#include <Karvello_API2.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer DEVICE VERSION\n");
        return 2;
    }
    if (strcmp(KARVELLO_VERSION_STRING, argv[2]) != 0) {
        fprintf(stderr, "consumer: the header says version %s, the build is %s\n",
                KARVELLO_VERSION_STRING, argv[2]);
        return 1;
    }
    int fd;
    if (!UhfOpenPort(&fd, argv[1], 3)) {
        perror(argv[1]);
        return 1;
    }
    unsigned char status = 0xFF, payload[FRAME_BUFFER_SIZE];
    int length = 0;
    if (!UhfSetPower(fd, NULL, 27, &status, 0) ||
        !UhfGetPower(fd, NULL, payload, &length, &status, 0)) {
        fprintf(stderr, "consumer: power set/get failed, status 0x%02X\n", status);
        UhfClosePort(fd);
        return 1;
    }
    UhfClosePort(fd);
    printf("karvello %s: power %u\n", KARVELLO_VERSION_STRING, payload[0]);
    return payload[0] == 27 ? 0 : 1;
}
