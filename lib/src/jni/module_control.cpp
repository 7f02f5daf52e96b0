// The native methods of com.kelpra.ModuleControl: every row of the method table, bound by the
// JVM through its JNI name (no JNI_OnLoad, nothing registered).
#if __has_include(<jni.h>)  // built only where the Java bridge is (KARVELLO_BUILD_JAVA)

#include "Karvello_API2.h"
#include "adapter.h"
#include "methods.h"

#define KARVELLO_KELPRA_NATIVE(name, ...) \
    KARVELLO_JNI_NATIVE(Java_com_kelpra_ModuleControl_, name, __VA_ARGS__)

KARVELLO_JNI_SHARED_METHODS(KARVELLO_KELPRA_NATIVE)
KARVELLO_JNI_API_ONLY_METHODS(KARVELLO_KELPRA_NATIVE)

// The path goes to UhfOpenPort as the JVM's modified UTF-8 form, and the descriptor cell comes
// back as UhfOpenPort left it: the open descriptor when it returned 1 (also when the line
// settings could not be applied, as for a path that is not a terminal), -1 when the path could
// not be opened or the speed code (flag & 0x3F) is above 3, in which case UhfOpenPort has closed
// the descriptor again. A null path, or a path the JVM cannot hand out, opens nothing: -1.
extern "C" JNIEXPORT jint JNICALL Java_com_kelpra_ModuleControl_UhfOpenPort(JNIEnv* env, jclass,
                                                                            jstring path,
                                                                            jbyte flag) noexcept {
    int fd = -1;
    if (path == nullptr) return fd;
    const char* chars = env->GetStringUTFChars(path, nullptr);
    if (chars == nullptr) return fd;
    UhfOpenPort(&fd, chars, static_cast<unsigned char>(flag));
    env->ReleaseStringUTFChars(path, chars);
    return fd;
}

#endif
