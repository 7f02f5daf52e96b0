// The native methods of com.sample.ModuleControl. Each calls the function of the same name
// exported by libKarvelloAPI2, through the same adapter and method table as the API library's
// own natives; nothing of the frame, protocol or cipher code is linked in.
#include <jni.h>

#include "Karvello_API2.h"
#include "adapter.h"
#include "methods.h"

#define KARVELLO_SAMPLE_NATIVE(name, ...) \
    KARVELLO_JNI_NATIVE(Java_com_sample_ModuleControl_, name, __VA_ARGS__)

KARVELLO_JNI_SHARED_METHODS(KARVELLO_SAMPLE_NATIVE)

namespace {

// Room for a device path: 99 bytes of modified UTF-8 and the NUL.
constexpr jsize kPathBufferSize = 100;

}  // namespace

// Copies the path into a buffer of its own as modified UTF-8 (the JVM's encoding, which may
// take more bytes than the string has UTF-16 units) and opens it. A path whose encoded form
// does not fit with its NUL opens nothing and returns -1, as does a null path. Otherwise the
// descriptor cell comes back as UhfOpenPort left it: the open descriptor when it returned 1
// (also when the line settings could not be applied, as for a path that is not a terminal), -1
// when the path could not be opened or the speed code (flag & 0x3F) is above 3, in which case
// UhfOpenPort has closed the descriptor again.
extern "C" JNIEXPORT jint JNICALL Java_com_sample_ModuleControl_UhfOpenPort(JNIEnv* env, jclass,
                                                                            jstring path,
                                                                            jbyte flag) noexcept {
    int fd = -1;
    if (path == nullptr) return fd;
    const jsize units = env->GetStringLength(path);
    if (env->GetStringUTFLength(path) >= kPathBufferSize) return fd;
    char buffer[kPathBufferSize] = {};  // zeroed: the copy's NUL is ours, not the JVM's
    env->GetStringUTFRegion(path, 0, units, buffer);
    UhfOpenPort(&fd, buffer, static_cast<unsigned char>(flag));
    return fd;
}
