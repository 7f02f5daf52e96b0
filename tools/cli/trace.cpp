/*
 * Sends the library's frame log into a trace file for as long as a Trace lives. The constructor
 * opens the file, writes a heading, points the shared g_trace at it and installs TraceLogger,
 * which keeps only kFrameTag lines. The destructor restores the priority and default logger. If
 * SetKeys was called, it then rereads the file, decodes it with those keys and appends the result
 * as comment lines.
 */
#include "trace.h"

#include <android/log.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "decode.h"
#include "output.h"

namespace karvello::cli {

namespace {

constexpr const char* kFrameTag = "ModuleControl";

// Shared with TraceLogger, which takes no user pointer; while it is null every message is dropped.
std::FILE* g_trace = nullptr;

// One line per frame-log line, as logcat's threadtime format writes it:
// "05-04 10:00:00.123  4242  4242 D ModuleControl: send = 55".
extern "C" void TraceLogger(const struct __android_logger_data* data, const char* message) {
    if (g_trace == nullptr || data->tag == nullptr || std::strcmp(data->tag, kFrameTag) != 0) {
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char when[32];
    std::strftime(when, sizeof when, "%m-%d %H:%M:%S", &t);
    // tv_nsec divided by 1000000 gives milliseconds: 123456789 ns prints as .123.
    std::fprintf(g_trace, "%s.%03ld %5d %5ld D %s: %s\n", when, ts.tv_nsec / 1000000,
                 static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), kFrameTag,
                 message);
}

void DefaultLogger() {
#if defined(__ANDROID__)
    __android_log_set_logger(__android_log_logd_logger);
#else
    __android_log_set_logger(__android_log_stderr_logger);
#endif
}

}  // namespace

Trace::Trace(const std::string& path, const std::string& heading) : path_(path) {
    // Cleared so that strerror reports fopen's own failure.
    errno = 0;
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        throw Failure(kExitSetup, "cannot write the trace " + path + ": " + std::strerror(errno));
    }
    std::fprintf(file_, "# %s\n# karvello decode %s explains it\n", heading.c_str(), path.c_str());
    // Set before the logger is installed, so the first frame already has a file to go to.
    g_trace = file_;
    __android_log_set_logger(TraceLogger);
    // Verbose: the secure channel's bytes too.
    previous_priority_ = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

Trace::~Trace() {
    __android_log_set_minimum_priority(previous_priority_);
    DefaultLogger();
    g_trace = nullptr;
    // Flushed so the ifstream below sees every frame line written so far.
    std::fflush(file_);
    if (keys_) {
        // The frames deciphered, by the decoder with the channel's key.
        std::ifstream in(path_, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        decode::Options options;
        options.keys = decode::Keys{keys_->key, keys_->iv};
        const decode::Result result = decode::Decode(text, options);
        std::fprintf(file_,
                     "# The secure channel's frames above are enciphered; deciphered with the "
                     "key, they are:\n");
        // Pre-incremented in the loop, so items are numbered from 1.
        int number = 0;
        for (const decode::Item& item : result.items) {
            std::istringstream lines(decode::Describe(item, ++number));
            for (std::string line; std::getline(lines, line);) {
                std::fprintf(file_, "# %s\n", line.c_str());
            }
        }
    }
    std::fclose(file_);
}

}  // namespace karvello::cli
