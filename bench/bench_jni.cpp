// The cost of the JNI path: a native method of com.kelpra.ModuleControl called with its Java
// arrays, against the C function alone with plain buffers. A Java virtual machine is created in
// this process so that the arrays are real Java arrays and the natives pin and release them
// through the JVM's own functions; the natives are then called directly from C++ with that
// JNIEnv (the JVM's own Java-to-native transition, a few nanoseconds, is not part of it).
//   - CPU only: UhfAuthenticateToken1 (five arrays: address, token1, payload, length, status)
//     with a negative token length, which the library refuses before any system call, so the
//     whole time is the adapter's and the refusal's;
//   - a whole exchange: UhfGetPower (four arrays) against the virtual module, the C function and
//     the native called in turn.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Karvello_API2.h"
#include "bench_reporter.h"
#include "bench_support.h"
#include "sim/virtual_module.h"

extern "C" {
// Exported by libKarvelloAPI2; declared here as the JVM would bind them.
JNIEXPORT jboolean JNICALL Java_com_kelpra_ModuleControl_UhfGetPower(JNIEnv*, jclass, jint,
                                                                     jbyteArray, jbyteArray,
                                                                     jintArray, jbyteArray, jbyte);
JNIEXPORT jboolean JNICALL Java_com_kelpra_ModuleControl_UhfAuthenticateToken1(
    JNIEnv*, jclass, jint, jbyteArray, jbyteArray, jint, jbyteArray, jintArray, jbyteArray, jbyte);
}

namespace {

using namespace karvello::bench;

JNIEnv* g_env = nullptr;
int g_module_fd = -1;
Figures g_figures;

// The Java side of a call: the arrays an app would pass, made once.
struct JavaArrays {
    jbyteArray address;
    jbyteArray token;
    jbyteArray payload;
    jintArray length;
    jbyteArray status;
};

JavaArrays MakeArrays(JNIEnv* env) {
    JavaArrays a{env->NewByteArray(2), env->NewByteArray(16), env->NewByteArray(FRAME_BUFFER_SIZE),
                 env->NewIntArray(1), env->NewByteArray(1)};
    const jbyte address[2] = {0x00, 0x01};
    env->SetByteArrayRegion(a.address, 0, 2, address);
    return a;
}

// The C side of the same call.
struct Buffers {
    unsigned char address[2] = {0x00, 0x01};
    unsigned char token[16] = {};
    unsigned char payload[FRAME_BUFFER_SIZE] = {};
    int length = 0;
    unsigned char status = 0;
};

void RefusedC(benchmark::State& state) {
    Buffers b;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            UhfAuthenticateToken1(-1, b.address, b.token, -1, b.payload, &b.length, &b.status, 0));
    }
}

void RefusedJni(benchmark::State& state) {
    const JavaArrays a = MakeArrays(g_env);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Java_com_kelpra_ModuleControl_UhfAuthenticateToken1(
            g_env, nullptr, -1, a.address, a.token, -1, a.payload, a.length, a.status, 0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseOptions(argc, argv);
    JavaVM* jvm = nullptr;
    JavaVMOption options[1];
    options[0].optionString = const_cast<char*>("-Xrs");  // leave the process's signals alone
    JavaVMInitArgs vm_args{};
    vm_args.version = JNI_VERSION_1_8;
    vm_args.nOptions = 1;
    vm_args.options = options;
    if (JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&g_env), &vm_args) != JNI_OK) {
        std::fprintf(stderr, "bench_jni: cannot create a Java virtual machine\n");
        return 1;
    }
    karvello::sim::VirtualModule module;
    module.Start();
    if (UhfOpenPort(&g_module_fd, module.device_path().c_str(), 3) != 1) {
        std::fprintf(stderr, "bench_jni: cannot open the virtual module\n");
        return 1;
    }

    std::vector<char*> args(argv, argv + argc);
    std::string min_time = "--benchmark_min_time=0.001";
    if (opt.smoke) args.push_back(min_time.data());
    int n = static_cast<int>(args.size());
    const int repetitions = opt.smoke ? 1 : 5;
    benchmark::RegisterBenchmark("refused/c", RefusedC)->Repetitions(repetitions);
    benchmark::RegisterBenchmark("refused/jni", RefusedJni)->Repetitions(repetitions);
    benchmark::Initialize(&n, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double c_cpu = reporter.Cpu("refused/c") * 1e9;
    const double jni_cpu = reporter.Cpu("refused/jni") * 1e9;
    g_figures.Add({"jni.cpu", "UhfAuthenticateToken1 native, five arrays, CPU per call", jni_cpu,
                   "ns", "the C function alone (ns)", c_cpu, jni_cpu / c_cpu, "", -1,
                   "adapter overhead " + std::to_string(static_cast<int>(jni_cpu - c_cpu)) +
                       " ns a call; the request is refused before any system call"});

    // A whole exchange, the two ways called in turn.
    std::printf(
        "\nUhfGetPower against the virtual module, the C function and the native in turn\n");
    Buffers b;
    const JavaArrays a = MakeArrays(g_env);
    std::vector<Variant> v;
    v.push_back({"UhfGetPower (C)", [&] {
                     return UhfGetPower(g_module_fd, b.address, b.payload, &b.length, &b.status,
                                        0) == 1;
                 }});
    v.push_back({"Java_com_kelpra_ModuleControl_UhfGetPower", [&] {
                     return Java_com_kelpra_ModuleControl_UhfGetPower(
                                g_env, nullptr, g_module_fd, a.address, a.payload, a.length,
                                a.status, 0) == JNI_TRUE;
                 }});
    MeasureInterleaved(v, opt.smoke ? 20 : 10000, opt.smoke ? 1 : 20);
    UhfClosePort(g_module_fd);
    std::printf("\n");
    g_figures.Add({"jni.roundtrip", "UhfGetPower native via virtual module, median round trip",
                   v[1].timing.p50_us, "us", "the C function alone (us)", v[0].timing.p50_us,
                   v[1].timing.p50_us / v[0].timing.p50_us, "", -1,
                   "four arrays; calls interleaved in blocks"});
    return g_figures.Write(opt.figures, "bench_jni") ? 0 : 1;
}
