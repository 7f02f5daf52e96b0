/*
 * Keeps the messages logged under the tag "ModuleControl" in one list shared by every LogCapture.
 * Capture can run on any thread that logs, so Capture, Lines and Clear all take the same mutex.
 */
#include "log_capture.h"

#include <android/log.h>

#include <cstring>
#include <mutex>

namespace karvello::test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void Capture(const __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || std::strcmp(data->tag, "ModuleControl") != 0) return;
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(message);
}

}  // namespace

LogCapture::LogCapture() {
    // Drops lines left from an earlier capture before new ones can arrive.
    Clear();
    __android_log_set_logger(Capture);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
}

LogCapture::~LogCapture() {
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    __android_log_set_logger(__android_log_stderr_logger);
}

std::vector<std::string> LogCapture::Lines() const {
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

void LogCapture::Clear() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

}  // namespace karvello::test
