/*
 * Writes the library's frame log to a file for as long as a Trace lives. The constructor checks
 * and opens the file, then installs TraceLogger in the Android log through the global g_trace that
 * both share; the destructor restores the previous logger and priority. Check can be called in
 * between to surface write errors. With keys set, the destructor reads the finished file back,
 * runs the decoder on it and appends the deciphered frames as comment lines.
 */
#include "trace.h"

#include <android/log.h>
#include <sys/stat.h>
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

// The file TraceLogger writes to. It is null while no Trace is open, and TraceLogger then drops
// every line.
std::FILE* g_trace = nullptr;

// One line per frame-log line, as logcat's threadtime format writes it:
// "05-04 10:00:00.123  4242  4242 D ModuleControl: send = 55".
extern "C" void TraceLogger(const struct __android_logger_data* data, const char* message) {
    // Only lines with the frame log's tag are written. Other lines are dropped, not passed on,
    // while the trace is open.
    if (g_trace == nullptr || data->tag == nullptr || std::strcmp(data->tag, kFrameTag) != 0) {
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char when[32];
    std::strftime(when, sizeof when, "%m-%d %H:%M:%S", &t);
    // Milliseconds come from the nanoseconds: 123456789 ns give ".123".
    std::fprintf(g_trace, "%s.%03ld %5d %5ld D %s: %s\n", when, ts.tv_nsec / 1000000,
                 static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), kFrameTag,
                 message);
}

// Puts back the platform's logger: logcat on Android, standard error elsewhere.
void DefaultLogger() {
#if defined(__ANDROID__)
    __android_log_set_logger(__android_log_logd_logger);
#else
    __android_log_set_logger(__android_log_stderr_logger);
#endif
}

}  // namespace

Trace::Trace(const std::string& path, const std::string& heading,
             const std::vector<std::string>& inputs, bool overwrite)
    : path_(path) {
    struct stat st {};
    // A path that does not exist yet skips both checks. The input check runs first, so a file the
    // command reads is refused even with overwrite.
    if (stat(path.c_str(), &st) == 0) {
        for (const std::string& input : inputs) {
            struct stat in {};
            // The same device and inode mean the same file, even under another name or through a
            // link.
            if (stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
                std::string message = "refusing --trace " + path;
                message.append(": it is ")
                    .append(input)
                    .append(", which this command reads; it was left unchanged");
                throw Failure(kExitSetup, message, {"give the trace a file of its own"});
            }
        }
        // Empty files and non-regular ones, such as a terminal or a pipe, are opened without
        // --force.
        if (S_ISREG(st.st_mode) && st.st_size > 0 && !overwrite) {
            throw Failure(kExitSetup,
                          "refusing --trace " + path + ": the file exists (" +
                              std::to_string(st.st_size) + " bytes) and was left unchanged",
                          {"give a new file, or --force to overwrite it"});
        }
    }
    // Cleared so that strerror reports what fopen set.
    errno = 0;
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        throw Failure(kExitSetup, "cannot write the trace " + path + ": " + std::strerror(errno));
    }
    std::fprintf(file_, "# %s\n# karvello decode %s explains it\n", heading.c_str(), path.c_str());
    // Nothing is sent before the trace is known to take what it is given.
    if (std::fflush(file_) != 0) {
        // errno is saved before fclose, which could change it.
        const int err = errno;
        std::fclose(file_);
        file_ = nullptr;
        throw Failure(kExitSetup, "cannot write the trace " + path + ": " + std::strerror(err),
                      {"nothing was sent; give a trace file on a device with room"});
    }
    // The logger is installed only after the file has proved writable, so a constructor that
    // throws leaves the default logger in place.
    g_trace = file_;
    __android_log_set_logger(TraceLogger);
    // Verbose: the secure channel's bytes too.
    previous_priority_ = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

void Trace::Check() {
    if (file_ == nullptr) return;
    errno = 0;
    if (std::fflush(file_) == 0 && std::ferror(file_) == 0) return;
    // fflush or ferror can fail without setting errno, and EIO is reported in that case.
    const int err = errno != 0 ? errno : EIO;
    // Clearing the error flag lets a later Check report only new failures.
    std::clearerr(file_);
    throw Failure(kExitSetup,
                  "the trace " + path_ + " could not be written in full: " + std::strerror(err),
                  {"the command itself ran; its trace has gaps"});
}

Trace::~Trace() {
    if (file_ == nullptr) return;
    // The priority and the logger are restored and g_trace is cleared first, so nothing more is
    // logged into the file while it is read back and closed.
    __android_log_set_minimum_priority(previous_priority_);
    DefaultLogger();
    g_trace = nullptr;
    // Flushed so that the ifstream below reads every traced line.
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
        int number = 0;
        for (const decode::Item& item : result.items) {
            // Items are numbered from 1, and each line of a description gets a "# " prefix, so
            // decode skips it when the trace is read again.
            std::istringstream lines(decode::Describe(item, ++number));
            for (std::string line; std::getline(lines, line);) {
                std::fprintf(file_, "# %s\n", line.c_str());
            }
        }
    }
    std::fclose(file_);
}

}  // namespace karvello::cli
