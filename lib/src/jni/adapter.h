// The one adapter between Java native methods and the flat C API, shared at build time by the
// natives of libKarvelloAPI2 (com.kelpra.ModuleControl) and of libKarvello
// (com.sample.ModuleControl).
//
// A native method is described by the C function it calls and one kind per Java parameter, in
// order (after JNIEnv* and jclass):
//
//   KARVELLO_JNI_NATIVE(Java_com_kelpra_ModuleControl_, UhfGetPower,
//                       Int, Address, Payload, Length, Status, Byte)
//
// defines the exported native, whose body is Native<&UhfGetPower, kinds...>::Call:
//   1. pins every Java array (in parameter order; after a failed element access, none more);
//   2. checks that no array is null or shorter than what the C function reads or writes; a
//      refused call returns false, or nothing for void functions, without calling the
//      function, with status[0] = -1 when the status array is usable;
//   3. calls the function once with the arguments in order: jint as is, jbyte narrowed to its
//      low 8 bits (a Java -1 arrives as 0xFF), each array as its element pointer;
//   4. releases every array on every path: mode 0 (copy back) for arrays the function writes,
//      JNI_ABORT for arrays it only reads, so that those stay exactly as the caller left them;
//   5. returns true exactly when the function returned 1.
// Nothing is allocated on the heap, nothing is logged, no Java exception is raised.
//
// The kinds (each knows its JNI type, the C type it becomes, and its minimum size):
//   Int, Byte              jint -> int, jbyte -> unsigned char
//   In<N>, Address         byte[] the function reads, at least N (Address: 2) bytes
//   Out<N>                 byte[] the function writes, at least N bytes
//   Status                 byte[] of at least 1 byte, the status cell
//   Length                 int[] of at least 1 element, the length cell
//   Payload                byte[] of any size (see below)
//   Sized<Off>             byte[] read, at least as long as the int argument Off places away
//                          (a negative length needs no bytes: the C function refuses it)
//   SizedByByte<Off>       byte[] read, at least the unsigned byte argument Off places away
//   SizedByElement<Off, K> byte[] read, at least element K (unsigned) of the byte[] Off away
//   Words<Off>             byte[] read, at least 2 x the big-endian 16-bit word count held in
//                          the 2-byte byte[] Off places away
//   Mask<Off>              byte[] read, at least (L + 7) / 8 bytes for the bit count L held in
//                          the byte argument Off places away, read unsigned
// A referenced argument stands before the array, or is a scalar, so it is checked (or needs no
// check) by the time it is read.
//
// Payload: the C functions write up to the largest data field a reply can carry into it. An
// array that large is passed directly; a shorter one is backed by a frame-sized buffer on the
// stack, filled from the array first (so that bytes the call does not write come back as they
// were), and as much of it as fits is copied back. The length cell still tells the true count,
// so a caller can see that its array was too short.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "Karvello_API2.h"

namespace karvello::jni {

static_assert(std::is_same_v<jint, int>, "length cells are passed as the C API's int*");
static_assert(sizeof(jbyte) == 1);

// The largest data field of a reply: a frame of 1024 bytes less head, header, code, status
// and trailer.
inline constexpr jsize kLargestDataField = 1017;
inline constexpr jbyte kNoReply = -1;  // 0xFF in the status cell

// State shared by the arguments of one call while they are obtained.
struct Acquire {
    JNIEnv* env;
    bool failed = false;  // an element access failed; the JVM has an exception pending
};

// The JNI functions that obtain and release the elements of one kind of array.
template <class ArrayT, class Elem, Elem* (JNIEnv::*kGet)(ArrayT, jboolean*),
          void (JNIEnv::*kRelease)(ArrayT, Elem*, jint)>
struct ElementAccess {
    using Array = ArrayT;
    static Elem* Get(JNIEnv* env, Array a) noexcept { return (env->*kGet)(a, nullptr); }
    static void Release(JNIEnv* env, Array a, Elem* e, jint mode) noexcept {
        (env->*kRelease)(a, e, mode);
    }
};

template <class Elem>
struct ArrayOps;

template <>
struct ArrayOps<jbyte> : ElementAccess<jbyteArray, jbyte, &JNIEnv::GetByteArrayElements,
                                       &JNIEnv::ReleaseByteArrayElements> {};

template <>
struct ArrayOps<jint> : ElementAccess<jintArray, jint, &JNIEnv::GetIntArrayElements,
                                      &JNIEnv::ReleaseIntArrayElements> {};

// A Java array's elements, pinned or copied for the duration of one call and released on
// every path. kMode is the release mode: 0 copies the elements back, JNI_ABORT drops them.
// A null array, or a failed access, holds no elements.
template <class Elem, jint kMode>
class ScopedElements {
public:
    using Array = typename ArrayOps<Elem>::Array;

    ScopedElements(Acquire& acq, Array array) noexcept : env_(acq.env), array_(array) {
        if (array == nullptr || acq.failed) return;
        size_ = env_->GetArrayLength(array);
        elems_ = ArrayOps<Elem>::Get(env_, array);
        if (elems_ == nullptr) acq.failed = true;  // out of memory: call no more JNI getters
    }
    ~ScopedElements() {
        if (elems_ != nullptr) ArrayOps<Elem>::Release(env_, array_, elems_, kMode);
    }
    ScopedElements(const ScopedElements&) = delete;
    ScopedElements& operator=(const ScopedElements&) = delete;

    Elem* get() const noexcept { return elems_; }
    jsize size() const noexcept { return elems_ != nullptr ? size_ : 0; }
    // Elements obtained, and at least n of them.
    bool Holds(long n) const noexcept { return elems_ != nullptr && size_ >= n; }

private:
    JNIEnv* env_;
    Array array_;
    Elem* elems_ = nullptr;
    jsize size_ = 0;
};

// The held arguments of one call, constructed in parameter order (destroyed in reverse).
template <std::size_t I, class... K>
struct Args {
    Args(Acquire&) noexcept {}
};

template <std::size_t I, class K, class... Rest>
struct Args<I, K, Rest...> {
    template <class J, class... Js>
    Args(Acquire& acq, J j, Js... js) noexcept : head(acq, j), tail(acq, js...) {}

    typename K::Held head;
    Args<I + 1, Rest...> tail;
};

// The held argument at index N.
template <std::size_t N, std::size_t I, class K, class... Rest>
auto& At(Args<I, K, Rest...>& args) noexcept {
    if constexpr (N == I) {
        return args.head;
    } else {
        return At<N>(args.tail);
    }
}

// Index of the argument Off places away from index I.
template <std::size_t I, int Off>
inline constexpr std::size_t kOther = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(I) +
                                                               Off);

// ---- Scalars -------------------------------------------------------------------------------

struct Int {
    using Java = jint;
    using C = int;
    class Held {
    public:
        Held(Acquire&, jint v) noexcept : v_(v) {}
        int arg() const noexcept { return v_; }
        int int_value() const noexcept { return v_; }

    private:
        int v_;
    };
    template <std::size_t, class A>
    static bool Fits(A&) noexcept {
        return true;
    }
};

struct Byte {
    using Java = jbyte;
    using C = unsigned char;
    class Held {
    public:
        Held(Acquire&, jbyte v) noexcept : v_(static_cast<unsigned char>(v)) {}
        unsigned char arg() const noexcept { return v_; }
        unsigned char byte_value() const noexcept { return v_; }

    private:
        unsigned char v_;
    };
    template <std::size_t, class A>
    static bool Fits(A&) noexcept {
        return true;
    }
};

// ---- Arrays --------------------------------------------------------------------------------

// A byte[] the function only reads (released with JNI_ABORT).
struct ReadBytes {
    using Java = jbyteArray;
    using C = const unsigned char*;
    class Held {
    public:
        Held(Acquire& acq, jbyteArray a) noexcept : e_(acq, a) {}
        C arg() const noexcept { return bytes(); }
        const unsigned char* bytes() const noexcept {
            return reinterpret_cast<const unsigned char*>(e_.get());
        }
        bool Holds(long n) const noexcept { return e_.Holds(n); }

    private:
        ScopedElements<jbyte, JNI_ABORT> e_;
    };
};

// A byte[] the function writes (released with mode 0).
struct WriteBytes {
    using Java = jbyteArray;
    using C = unsigned char*;
    class Held {
    public:
        Held(Acquire& acq, jbyteArray a) noexcept : e_(acq, a) {}
        C arg() const noexcept { return reinterpret_cast<unsigned char*>(e_.get()); }
        bool Holds(long n) const noexcept { return e_.Holds(n); }
        jbyte* elements() const noexcept { return e_.get(); }

    private:
        ScopedElements<jbyte, 0> e_;
    };
};

template <int N>
struct In : ReadBytes {
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        return At<I>(a).Holds(N);
    }
};

using Address = In<2>;

template <int N>
struct Out : WriteBytes {
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        return At<I>(a).Holds(N);
    }
};

struct Status : WriteBytes {
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        return At<I>(a).Holds(1);
    }
    // A refused call still answers through the cell: -1, as when no reply came.
    template <std::size_t I, class A>
    static void Refuse(A& a) noexcept {
        if (At<I>(a).Holds(1)) At<I>(a).elements()[0] = kNoReply;
    }
};

struct Length {
    using Java = jintArray;
    using C = int*;
    class Held {
    public:
        Held(Acquire& acq, jintArray a) noexcept : e_(acq, a) {}
        int* arg() const noexcept { return e_.get(); }
        bool Holds(long n) const noexcept { return e_.Holds(n); }

    private:
        ScopedElements<jint, 0> e_;
    };
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        return At<I>(a).Holds(1);
    }
};

struct Payload {
    using Java = jbyteArray;
    using C = unsigned char*;
    class Held {
    public:
        Held(Acquire& acq, jbyteArray a) noexcept : e_(acq, a) {
            if (e_.get() == nullptr) return;
            if (e_.size() >= kLargestDataField) {
                target_ = reinterpret_cast<unsigned char*>(e_.get());
                return;
            }
            std::memcpy(bounce_, e_.get(), static_cast<std::size_t>(e_.size()));
            target_ = bounce_;
        }
        // Runs before e_ is released, so the copy back reaches the Java array.
        ~Held() {
            if (target_ == bounce_) {
                std::memcpy(e_.get(), bounce_, static_cast<std::size_t>(e_.size()));
            }
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        unsigned char* arg() const noexcept { return target_; }
        bool Usable() const noexcept { return target_ != nullptr; }

    private:
        ScopedElements<jbyte, 0> e_;
        unsigned char* target_ = nullptr;
        unsigned char bounce_[FRAME_BUFFER_SIZE];  // filled from the array before any use
    };
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        return At<I>(a).Usable();
    }
};

template <int Off>
struct Sized : ReadBytes {
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        const int n = At<kOther<I, Off>>(a).int_value();
        return At<I>(a).Holds(n > 0 ? n : 0);
    }
};

template <int Off>
struct SizedByByte : ReadBytes {
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        return At<I>(a).Holds(At<kOther<I, Off>>(a).byte_value());
    }
};

template <int Off, int K>
struct SizedByElement : ReadBytes {
    static_assert(Off < 0, "the array holding the size must stand before, so it is checked");
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        return At<I>(a).Holds(At<kOther<I, Off>>(a).bytes()[K]);
    }
};

template <int Off>
struct Words : ReadBytes {
    static_assert(Off < 0, "the word count must stand before, so it is checked");
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        const unsigned char* count = At<kOther<I, Off>>(a).bytes();
        return At<I>(a).Holds(2L * (count[0] * 256L + count[1]));
    }
};

template <int Off>
struct Mask : ReadBytes {
    template <std::size_t I, class A>
    static bool Fits(A& a) noexcept {
        return At<I>(a).Holds((At<kOther<I, Off>>(a).byte_value() + 7) / 8);
    }
};

// ---- The native ----------------------------------------------------------------------------

template <class F>
struct FunctionOf;
template <class R, class... P>
struct FunctionOf<R (*)(P...) noexcept> {
    using Result = R;
    template <class... K>
    static constexpr bool Matches() noexcept {
        if constexpr (sizeof...(K) != sizeof...(P)) {
            return false;
        } else {
            return (std::is_same_v<typename K::C, P> && ...);
        }
    }
};

template <class K, std::size_t I, class A>
void RefuseThrough(A& a) noexcept {
    if constexpr (std::is_same_v<K, Status>) K::template Refuse<I>(a);
}

template <auto Fn, class... K>
struct Native {
    using Function = FunctionOf<decltype(Fn)>;
    static_assert(Function::template Matches<K...>(),
                  "the kinds must give exactly the C function's parameter types, in order");
    static constexpr bool kVoid = std::is_void_v<typename Function::Result>;
    static_assert(kVoid || std::is_same_v<typename Function::Result, int>);
    using Result = std::conditional_t<kVoid, void, jboolean>;

    static Result Call(JNIEnv* env, typename K::Java... java) noexcept {
        return Run(std::index_sequence_for<K...>{}, env, java...);
    }

private:
    template <std::size_t... I>
    static Result Run(std::index_sequence<I...>, JNIEnv* env, typename K::Java... java) noexcept {
        Acquire acq{env};
        Args<0, K...> args(acq, java...);
        // Checked in parameter order, stopping at the first refusal.
        const bool fits = !acq.failed && (K::template Fits<I>(args) && ...);
        if (!fits) {
            (RefuseThrough<K, I>(args), ...);
            if constexpr (kVoid) {
                return;
            } else {
                return JNI_FALSE;
            }
        }
        if constexpr (kVoid) {
            Fn(At<I>(args).arg()...);
        } else {
            return Fn(At<I>(args).arg()...) == 1 ? JNI_TRUE : JNI_FALSE;
        }
    }
};

}  // namespace karvello::jni

// ---- Exported natives ------------------------------------------------------------------------
//
// KARVELLO_JNI_NATIVE(prefix, name, kinds...) defines the exported native prefix##name that
// calls the function `name`. The definition stands in namespace karvello::jni::bridge (the
// C linkage keeps the symbol's plain name), so `name` is looked up from there: a bridge
// function of the same name, taking the Java-shaped arguments, is called instead of the API's
// (UhfAddSelect builds its record that way). KARVELLO_JNI_DECLARE declares the same native
// without defining it. Up to 16 parameters.

#define KARVELLO_JNI_CAT(a, b) KARVELLO_JNI_CAT_(a, b)
#define KARVELLO_JNI_CAT_(a, b) a##b
#define KARVELLO_JNI_COUNT(...) \
    KARVELLO_JNI_COUNT_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KARVELLO_JNI_COUNT_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, \
                            n, ...)                                                                \
    n

// Parameter declarations "k0::Java a0, k1::Java a1, ..." and the matching names "a0, a1, ...".
#define KARVELLO_JNI_PARAMS(...) \
    KARVELLO_JNI_CAT(KARVELLO_JNI_P, KARVELLO_JNI_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define KARVELLO_JNI_NAMES(...) KARVELLO_JNI_CAT(KARVELLO_JNI_N, KARVELLO_JNI_COUNT(__VA_ARGS__))

#define KARVELLO_JNI_P1(k0) ::karvello::jni::k0::Java a0
#define KARVELLO_JNI_P2(k0, k1) KARVELLO_JNI_P1(k0), ::karvello::jni::k1::Java a1
#define KARVELLO_JNI_P3(k0, k1, k2) KARVELLO_JNI_P2(k0, k1), ::karvello::jni::k2::Java a2
#define KARVELLO_JNI_P4(k0, k1, k2, k3) KARVELLO_JNI_P3(k0, k1, k2), ::karvello::jni::k3::Java a3
#define KARVELLO_JNI_P5(k0, k1, k2, k3, k4) \
    KARVELLO_JNI_P4(k0, k1, k2, k3), ::karvello::jni::k4::Java a4
#define KARVELLO_JNI_P6(k0, k1, k2, k3, k4, k5) \
    KARVELLO_JNI_P5(k0, k1, k2, k3, k4), ::karvello::jni::k5::Java a5
#define KARVELLO_JNI_P7(k0, k1, k2, k3, k4, k5, k6) \
    KARVELLO_JNI_P6(k0, k1, k2, k3, k4, k5), ::karvello::jni::k6::Java a6
#define KARVELLO_JNI_P8(k0, k1, k2, k3, k4, k5, k6, k7) \
    KARVELLO_JNI_P7(k0, k1, k2, k3, k4, k5, k6), ::karvello::jni::k7::Java a7
#define KARVELLO_JNI_P9(k0, k1, k2, k3, k4, k5, k6, k7, k8) \
    KARVELLO_JNI_P8(k0, k1, k2, k3, k4, k5, k6, k7), ::karvello::jni::k8::Java a8
#define KARVELLO_JNI_P10(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9) \
    KARVELLO_JNI_P9(k0, k1, k2, k3, k4, k5, k6, k7, k8), ::karvello::jni::k9::Java a9
#define KARVELLO_JNI_P11(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10) \
    KARVELLO_JNI_P10(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9), ::karvello::jni::k10::Java a10
#define KARVELLO_JNI_P12(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11) \
    KARVELLO_JNI_P11(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10), ::karvello::jni::k11::Java a11
#define KARVELLO_JNI_P13(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12) \
    KARVELLO_JNI_P12(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11),         \
        ::karvello::jni::k12::Java a12
#define KARVELLO_JNI_P14(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13) \
    KARVELLO_JNI_P13(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12),         \
        ::karvello::jni::k13::Java a13
#define KARVELLO_JNI_P15(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14) \
    KARVELLO_JNI_P14(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13),         \
        ::karvello::jni::k14::Java a14
#define KARVELLO_JNI_P16(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15) \
    KARVELLO_JNI_P15(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14),         \
        ::karvello::jni::k15::Java a15

#define KARVELLO_JNI_N1 a0
#define KARVELLO_JNI_N2 KARVELLO_JNI_N1, a1
#define KARVELLO_JNI_N3 KARVELLO_JNI_N2, a2
#define KARVELLO_JNI_N4 KARVELLO_JNI_N3, a3
#define KARVELLO_JNI_N5 KARVELLO_JNI_N4, a4
#define KARVELLO_JNI_N6 KARVELLO_JNI_N5, a5
#define KARVELLO_JNI_N7 KARVELLO_JNI_N6, a6
#define KARVELLO_JNI_N8 KARVELLO_JNI_N7, a7
#define KARVELLO_JNI_N9 KARVELLO_JNI_N8, a8
#define KARVELLO_JNI_N10 KARVELLO_JNI_N9, a9
#define KARVELLO_JNI_N11 KARVELLO_JNI_N10, a10
#define KARVELLO_JNI_N12 KARVELLO_JNI_N11, a11
#define KARVELLO_JNI_N13 KARVELLO_JNI_N12, a12
#define KARVELLO_JNI_N14 KARVELLO_JNI_N13, a13
#define KARVELLO_JNI_N15 KARVELLO_JNI_N14, a14
#define KARVELLO_JNI_N16 KARVELLO_JNI_N15, a15

#define KARVELLO_JNI_NATIVE(prefix, name, ...)                                                     \
    namespace karvello::jni::bridge {                                                              \
    extern "C" JNIEXPORT ::karvello::jni::Native<&name, __VA_ARGS__>::Result JNICALL               \
        prefix##name(JNIEnv* env, jclass, KARVELLO_JNI_PARAMS(__VA_ARGS__)) noexcept {             \
        return ::karvello::jni::Native<&name, __VA_ARGS__>::Call(env,                              \
                                                                 KARVELLO_JNI_NAMES(__VA_ARGS__)); \
    }                                                                                              \
    }

#define KARVELLO_JNI_DECLARE(prefix, name, ...)                                      \
    namespace karvello::jni::bridge {                                                \
    extern "C" JNIEXPORT ::karvello::jni::Native<&name, __VA_ARGS__>::Result JNICALL \
        prefix##name(JNIEnv*, jclass, KARVELLO_JNI_PARAMS(__VA_ARGS__));             \
    }
