// What a call of the C++ layer gives back: the value, or why there is none.
//
// Result<T> holds either a T or a Failure, like std::expected<T, Failure>. Test it before use
// (`if (!r) ... r.error()`), or call value(), which throws karvello::Error with the failure's
// message when there is no value. Unlike std::expected, `*` and value() of a temporary Result
// give the value itself (moved out), not a reference that dies with the temporary. A Failure
// carries the C API's reason for the calling thread's last call (KarvelloLastError), the module's
// status byte, errno for the reasons that set it, and the name of the C function that failed.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "Karvello_API2.h"

namespace karvello {

// The C API's failure reasons, and this layer's own.
enum class Reason : int {
    Ok = KARVELLO_OK,
    Silent = KARVELLO_E_SILENT,
    Garbled = KARVELLO_E_GARBLED,
    BadCrc = KARVELLO_E_BAD_CRC,
    WrongCode = KARVELLO_E_WRONG_CODE,
    Status = KARVELLO_E_STATUS,
    Hangup = KARVELLO_E_HANGUP,
    Write = KARVELLO_E_WRITE,
    Argument = KARVELLO_E_ARGUMENT,
    Open = KARVELLO_E_OPEN,
    // A command on a reader whose loop is still running: stop the loop's stream first.
    Busy = 100,
    // A command through a reader that was closed (or moved from).
    Closed = 101,
    // A stream's loop has ended (Stop, or the reader's StopOperation).
    Stopped = 102,
    // Reader::Open was given a path that is no serial port or terminal: nothing was opened.
    NotSerial = 103,
    // 104 and 105 are the Java layer's own (a native library missing, a listener that threw).
    // A write read back other bytes than were written.
    Verify = 106,
};

// The status cell's value when no valid reply was taken.
inline constexpr std::uint8_t kNoReply = 0xFF;

struct Failure {
    Reason reason = Reason::Ok;
    std::uint8_t status = kNoReply;  // the module's status byte; kNoReply when none came
    int error_number = 0;            // errno, for Reason::Open and Reason::Write
    const char* call = nullptr;      // the C function that failed ("UhfGetPower"), when known
    // What the layer found, where the reason alone does not say it (a static text): for
    // Reason::NotSerial, "it is a regular file, not a serial device; ...".
    const char* detail = nullptr;

    // One line of English for the reason, with what to check; never null.
    const char* text() const noexcept { return ReasonText(reason); }
    static const char* ReasonText(Reason reason) noexcept {
        switch (reason) {
            case Reason::Ok:
                return "the call succeeded";
            case Reason::Silent:
                return "no reply: not one byte arrived within the time limit (module off, "
                       "unplugged or busy, or the wrong port)";
            case Reason::Garbled:
                return "garbled reply: bytes arrived but no valid frame (noise, or a wrong line "
                       "speed)";
            case Reason::BadCrc:
                return "corrupt reply: a whole frame arrived and failed its check (noise on the "
                       "line)";
            case Reason::WrongCode:
                return "the reply answered another command (a loop still running, or a late "
                       "reply to an earlier call)";
            case Reason::Status:
                return "the module refused the command";
            case Reason::Hangup:
                return "the line hung up (device unplugged or closed, or not a serial port)";
            case Reason::Write:
                return "the request could not be written to the port";
            case Reason::Argument:
                return "refused before sending: an argument is out of range, or the port is not "
                       "open";
            case Reason::Open:
                return "the port could not be opened";
            case Reason::Busy:
                return "a loop is running on this reader: end its stream (Stop, or let it go "
                       "out of scope) before other commands";
            case Reason::Closed:
                return "the reader is closed: open the port again";
            case Reason::Stopped:
                return "the loop has ended: start a new one";
            case Reason::NotSerial:
                return "not a serial port or terminal; it was not opened";
            case Reason::Verify:
                return "the tag read back other bytes than were written: write it again, with "
                       "the tag closer to the antenna and still";
        }
        return "unknown failure reason";
    }
    // What to do about an errno of Reason::Open; empty when there is nothing to add.
    static const char* OpenHint(int error_number) noexcept {
        switch (error_number) {
            case EACCES:
            case EPERM:
                return "check the device's owner and mode: serial ports usually belong to the "
                       "dialout group (on Android the SELinux policy must also allow the device)";
            case ENOENT:
                return "check the device name (ls /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*)";
            case EBUSY:
                return "another program holds the port: close it first";
            default:
                return "";
        }
    }
    // Whether the module answered (with a status that is not the command's success status).
    bool answered() const noexcept { return reason == Reason::Status; }

    // "UhfGetPower: the module refused the command (status 0x02)"; "UhfOpenPort: the port
    // could not be opened: Permission denied (errno 13); check the device's owner ...".
    std::string Message() const {
        std::string m = call != nullptr ? std::string(call) + ": " : std::string();
        m += detail != nullptr ? detail : text();
        char extra[48];
        if (reason == Reason::Status) {
            std::snprintf(extra, sizeof extra, " (status 0x%02X)", status);
            m += extra;
        }
        if ((reason == Reason::Open || reason == Reason::Write) && error_number != 0) {
            m += ": ";
            m += std::strerror(error_number);
            m += " (errno ";
            m += std::to_string(error_number);
            m += ')';
            const char* hint = reason == Reason::Open ? OpenHint(error_number) : "";
            if (*hint != '\0') {
                m += "; ";
                m += hint;
            }
        }
        return m;
    }

    // The failure of the C call that has just returned: its reason from KarvelloLastError, the
    // status cell it left, and errno.
    static Failure Last(std::uint8_t status, const char* call) noexcept {
        const int saved_errno = errno;
        return Failure{static_cast<Reason>(KarvelloLastError()), status, saved_errno, call};
    }
};

// What value() throws when there is no value.
class Error : public std::runtime_error {
public:
    explicit Error(const Failure& f) : std::runtime_error(f.Message()), failure_(f) {}
    const Failure& failure() const noexcept { return failure_; }

private:
    Failure failure_;
};

template <class T>
class [[nodiscard]] Result {
    static_assert(std::is_default_constructible_v<T>, "Result holds a T in place");

public:
    using value_type = T;

    Result() = default;
    Result(const T& v) : value_(v) {}  // NOLINT(google-explicit-constructor): as std::expected
    Result(T&& v) : value_(std::move(v)) {}                // NOLINT(google-explicit-constructor)
    Result(const Failure& f) : failure_(f), ok_(false) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return ok_; }
    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }

    // The value; throws Error when there is none.
    T& value() & {
        Check();
        return value_;
    }
    const T& value() const& {
        Check();
        return value_;
    }
    // From a temporary the value comes out by value, never as a reference into it: a
    // `for (auto& t : *reader.InventoryMany())` keeps what it iterates alive for the loop.
    T value() && {
        Check();
        return std::move(value_);
    }
    template <class U>
    T value_or(U&& other) const& {
        return ok_ ? value_ : static_cast<T>(std::forward<U>(other));
    }

    // Unchecked access, as with std::expected.
    T& operator*() & noexcept { return value_; }
    const T& operator*() const& noexcept { return value_; }
    T operator*() && noexcept(std::is_nothrow_move_constructible_v<T>) { return std::move(value_); }
    T* operator->() noexcept { return &value_; }
    const T* operator->() const noexcept { return &value_; }

    // The failure; meaningful when there is no value.
    const Failure& error() const noexcept { return failure_; }

    // For the layer's own calls, which fill the value in place and then decide.
    T& slot() noexcept { return value_; }
    void Fail(const Failure& f) noexcept {
        failure_ = f;
        ok_ = false;
    }

private:
    void Check() const {
        if (!ok_) throw Error(failure_);
    }

    T value_{};
    Failure failure_{};
    bool ok_ = true;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(const Failure& f) : failure_(f), ok_(false) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return ok_; }
    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    // Throws Error when the call failed.
    void value() const {
        if (!ok_) throw Error(failure_);
    }
    const Failure& error() const noexcept { return failure_; }
    void Fail(const Failure& f) noexcept {
        failure_ = f;
        ok_ = false;
    }

private:
    Failure failure_{};
    bool ok_ = true;
};

}  // namespace karvello
