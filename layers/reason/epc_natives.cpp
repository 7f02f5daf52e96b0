// The natives of com.karvello.reader.Epc and Tid in libKarvelloReason: the Java layer decodes
// and encodes EPCs and TIDs with the C++ layer's codec (layers/include/karvello/epc.h), so that
// there is one implementation. What is refused comes back as IllegalArgumentException with the
// codec's reason; nothing C++ throws crosses into the JVM.
#include <jni.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "karvello/epc.h"

namespace epc = karvello::epc;

namespace {

// A Java string from text the codec wrote: ASCII (URIs escape the rest, and the GS1 character
// set is ASCII), which is also modified UTF-8.
jstring Text(JNIEnv* env, const std::string& s) {
    return env->NewStringUTF(s.c_str());
}

jstring Optional(JNIEnv* env, const std::optional<std::string>& s) {
    return s ? Text(env, *s) : nullptr;
}

std::string Utf(JNIEnv* env, jstring s) {
    if (s == nullptr) return {};
    const char* chars = env->GetStringUTFChars(s, nullptr);
    if (chars == nullptr) return {};
    std::string out(chars);
    env->ReleaseStringUTFChars(s, chars);
    return out;
}

std::vector<std::uint8_t> Bytes(JNIEnv* env, jbyteArray a) {
    std::vector<std::uint8_t> out(a != nullptr ? static_cast<std::size_t>(env->GetArrayLength(a))
                                               : 0);
    if (!out.empty()) {
        env->GetByteArrayRegion(a, 0, static_cast<jsize>(out.size()),
                                reinterpret_cast<jbyte*>(out.data()));
    }
    return out;
}

jbyteArray ByteArray(JNIEnv* env, const std::vector<std::uint8_t>& b) {
    jbyteArray a = env->NewByteArray(static_cast<jsize>(b.size()));
    if (a != nullptr && !b.empty()) {
        env->SetByteArrayRegion(a, 0, static_cast<jsize>(b.size()),
                                reinterpret_cast<const jbyte*>(b.data()));
    }
    return a;
}

void Throw(JNIEnv* env, const char* type, const std::string& message) {
    if (env->ExceptionCheck()) return;
    if (jclass c = env->FindClass(type)) env->ThrowNew(c, message.c_str());
}

// Runs `f`; a C++ exception (out of memory) becomes the JVM's OutOfMemoryError.
template <class F>
auto Guarded(JNIEnv* env, F f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        Throw(env, "java/lang/OutOfMemoryError", "out of memory in the EPC codec");
    } catch (...) {
        Throw(env, "java/lang/IllegalStateException", "the EPC codec failed");
    }
    return {};
}

jobjectArray Strings(JNIEnv* env, std::initializer_list<jstring> items) {
    jclass string = env->FindClass("java/lang/String");
    if (string == nullptr) return nullptr;
    jobjectArray a = env->NewObjectArray(static_cast<jsize>(items.size()), string, nullptr);
    jsize i = 0;
    for (jstring s : items) {
        if (a != nullptr) env->SetObjectArrayElement(a, i++, s);
        if (s != nullptr) env->DeleteLocalRef(s);
    }
    return a;
}

}  // namespace

extern "C" {

// {hex, header name, problem, scheme, filter, pure-identity URI, tag URI, GTIN-14, SSCC-18,
// element string}; the identity's members null when the EPC is no GS1 identity.
JNIEXPORT jobjectArray JNICALL
Java_com_karvello_reader_Epc_decodeNative(JNIEnv* env, jclass, jbyteArray bytes) noexcept {
    return Guarded(env, [&]() -> jobjectArray {
        const epc::Decoded d = epc::Decode(Bytes(env, bytes));
        const std::optional<epc::Identity>& id = d.identity;
        return Strings(
            env,
            {Text(env, d.hex), Text(env, std::string(d.header_name)), Text(env, d.problem),
             id ? Text(env, std::string(epc::SchemeName(id->scheme))) : nullptr,
             id ? Text(env, std::to_string(id->filter)) : nullptr,
             id ? Text(env, id->IdUri()) : nullptr, id ? Text(env, id->TagUri()) : nullptr,
             id ? Optional(env, id->Gtin14()) : nullptr, id ? Optional(env, id->Sscc18()) : nullptr,
             id ? Optional(env, id->ElementString()) : nullptr});
    });
}

// The bits of an identity given as a URI (kind 0), an element string (1) or a GTIN and a
// serial (2), with the company prefix's digits and the filter for the last two.
JNIEXPORT jbyteArray JNICALL Java_com_karvello_reader_Epc_encodeNative(JNIEnv* env, jclass,
                                                                       jint kind, jstring text,
                                                                       jstring serial,
                                                                       jint company_prefix_digits,
                                                                       jint filter) noexcept {
    return Guarded(env, [&]() -> jbyteArray {
        const std::string t = Utf(env, text);
        if (env->ExceptionCheck()) return nullptr;
        std::string why;
        std::optional<epc::Identity> id;
        if (filter < 0 || filter > 7) {
            why = "the filter value is 0 to 7";
        } else if (kind == 0) {
            id = epc::ParseUri(t, &why);
        } else if (kind == 1) {
            id = epc::FromElementString(t, company_prefix_digits, static_cast<std::uint8_t>(filter),
                                        &why);
        } else {
            id = epc::FromGtin(t, Utf(env, serial), company_prefix_digits,
                               static_cast<std::uint8_t>(filter), &why);
        }
        std::optional<std::vector<std::uint8_t>> bits;
        if (id) bits = epc::Encode(*id, &why);
        if (!bits) {
            Throw(env, "java/lang/IllegalArgumentException", why);
            return nullptr;
        }
        return ByteArray(env, *bits);
    });
}

// {allocation class, extended, security, file, mask designer, model, XTID header (-1: none),
// manufacturer} as ints, the class name, the mask designer's name, the serial; null (and the
// reason as IllegalArgumentException) when the TID is too short.
JNIEXPORT jobjectArray JNICALL
Java_com_karvello_reader_Tid_decodeNative(JNIEnv* env, jclass, jbyteArray bytes) noexcept {
    return Guarded(env, [&]() -> jobjectArray {
        std::string why;
        const std::optional<epc::Tid> t = epc::DecodeTid(Bytes(env, bytes), &why);
        if (!t) {
            Throw(env, "java/lang/IllegalArgumentException", why);
            return nullptr;
        }
        const jint numbers[] = {t->allocation_class,
                                t->extended,
                                t->security,
                                t->file,
                                t->mask_designer,
                                t->model,
                                t->xtid_header ? static_cast<jint>(*t->xtid_header) : -1,
                                t->manufacturer};
        jintArray ints = env->NewIntArray(8);
        if (ints != nullptr) env->SetIntArrayRegion(ints, 0, 8, numbers);
        jclass object = env->FindClass("java/lang/Object");
        if (ints == nullptr || object == nullptr) return nullptr;
        jobjectArray a = env->NewObjectArray(4, object, nullptr);
        if (a == nullptr) return nullptr;
        env->SetObjectArrayElement(a, 0, ints);
        env->SetObjectArrayElement(a, 1, Text(env, std::string(t->class_name)));
        env->SetObjectArrayElement(a, 2, Text(env, std::string(t->mask_designer_name)));
        env->SetObjectArrayElement(a, 3, ByteArray(env, t->serial));
        return a;
    });
}

}  // extern "C"
