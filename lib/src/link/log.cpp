/*
 * Answers whether the tag's debug and verbose lines are loggable, with info as the default level
 * when nothing is set, so both checks stay off until raised; Line writes at debug.
 */
#include "link/log.h"

#include <android/log.h>

namespace karvello::log {

namespace {
constexpr const char* kTag = "ModuleControl";
}

bool FrameLogEnabled() noexcept {
    return __android_log_is_loggable(ANDROID_LOG_DEBUG, kTag, ANDROID_LOG_INFO) != 0;
}

bool WireLogEnabled() noexcept {
    return __android_log_is_loggable(ANDROID_LOG_VERBOSE, kTag, ANDROID_LOG_INFO) != 0;
}

void Line(const char* fmt, unsigned value) noexcept {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, fmt, value);
}

}  // namespace karvello::log
