/* A libKarvelloAPI2 that has one of the functions libKarvello needs and lacks the others.
 * libKarvello must refuse to load against it (immediate binding), although no method would
 * call a missing function yet. */
__attribute__((visibility("default"))) int UhfClosePort(int fd) {
    (void)fd;
    return 1;
}
