// Checks at compile time that every native matches its Java declaration. javac writes a header
// per class that declares each native with the JNI types of the Java signature; declaring the
// natives again here from the method table (with the kinds' JNI types) is a conflicting
// declaration, hence an error, as soon as one parameter or the result differs.
#include "com_kelpra_ModuleControl.h"
#include "com_sample_ModuleControl.h"
#include "methods.h"

#define KARVELLO_DECLARE_KELPRA(name, ...) \
    KARVELLO_JNI_DECLARE(Java_com_kelpra_ModuleControl_, name, __VA_ARGS__)
#define KARVELLO_DECLARE_SAMPLE(name, ...) \
    KARVELLO_JNI_DECLARE(Java_com_sample_ModuleControl_, name, __VA_ARGS__)

KARVELLO_JNI_SHARED_METHODS(KARVELLO_DECLARE_KELPRA)
KARVELLO_JNI_API_ONLY_METHODS(KARVELLO_DECLARE_KELPRA)
KARVELLO_JNI_SHARED_METHODS(KARVELLO_DECLARE_SAMPLE)

// UhfOpenPort, written by hand in each library.
extern "C" {
JNIEXPORT jint JNICALL Java_com_kelpra_ModuleControl_UhfOpenPort(JNIEnv*, jclass, jstring, jbyte);
JNIEXPORT jint JNICALL Java_com_sample_ModuleControl_UhfOpenPort(JNIEnv*, jclass, jstring, jbyte);
}
