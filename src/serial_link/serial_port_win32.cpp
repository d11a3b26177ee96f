// The serial-port facility on Win32 communication handles, as used on Windows.
//
// The handle is overlapped, and every operation on it waits a bounded time and then
// cancels: a driver that ignores its time-outs (some do once their adapter is pulled out)
// cannot hold the GUI thread, nor a reader task with the port lock. Reads are driven by
// ReadFile alone, with time-outs that make it return at once with what is waiting, so a
// driver that miscounts or refuses to count its received bytes still delivers them.
#include <windows.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os_error.h"
#include "platform/text_conversion.h"
#include "serial_link/serial_port.h"

namespace qvt {

namespace {

// How long one WriteFile may take before it returns with what it has written. A write
// that made progress is continued, so only a stalled line (output held by flow control,
// a driver that takes nothing) runs into it.
constexpr DWORD kWriteTimeoutMs = 1000;

// How long we wait for an operation beyond what the driver was told, before cancelling it:
// a read should end at once, a write within its own time-out.
constexpr DWORD kReadWaitMs = 500;
constexpr DWORD kWriteWaitMs = kWriteTimeoutMs + 1000;
// How long a cancelled operation, or the closing of the handle, may take to end.
constexpr DWORD kCancelWaitMs = 500;

// The failures with which a driver reports that its device is gone (an adapter pulled
// out): FTDI's and the system's USB modem driver's "Access is denied." and "The device
// does not recognize the command.", the generic "A device attached to the system is not
// functioning." of others, and the system's own removal codes. Nothing on such a handle
// works again.
bool device_gone(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_OPERATION_ABORTED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        // Virtual ports (wine's, null-modem pairs) whose other side has gone.
        case ERROR_BROKEN_PIPE:
        case ERROR_NOT_READY:
            return true;
        default:
            return false;
    }
}

// The name of a device in the Win32 device namespace. Only COM1 to COM9 are also known
// without it, so every name is given this prefix unless it already has it.
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

PortError port_error(DWORD code, PortStep step = PortStep::use) {
    return PortError(std::error_code(static_cast<int>(code), std::system_category()),
                     win32_error_text(code), step);
}

[[noreturn]] void throw_last_error(PortStep step = PortStep::use) {
    throw port_error(::GetLastError(), step);
}

std::wstring device_path(const std::string& name) {
    if (name.find('\0') != std::string::npos) {
        // The system would see only the part before the zero and open another device.
        throw SerialFailure(SerialFailure::Kind::zero_in_name);
    }
    const std::optional<std::wstring> converted = to_wide(name);
    if (!converted) throw SerialFailure(SerialFailure::Kind::name_not_utf8);
    const std::wstring& wide = *converted;
    if (wide.starts_with(kDevicePrefix)) return wide;
    return std::wstring(kDevicePrefix) + wide;
}

BYTE data_bits_value(int bits) {
    if (bits < 5 || bits > 8) {
        throw SerialFailure(SerialFailure::Kind::data_bits, bits);
    }
    return static_cast<BYTE>(bits);
}

BYTE stop_bits_value(int bits) {
    switch (bits) {
        case 1:
            return ONESTOPBIT;
        case 2:
            return TWOSTOPBITS;
        default:
            throw SerialFailure(SerialFailure::Kind::stop_bits, bits);
    }
}

// The whole line set-up, decided before anything is opened so that a setting we cannot
// give never leaves a half-configured device behind.
struct LineSetup {
    DWORD baud_rate;
    BYTE byte_size;
    BYTE stop_bits;
    bool xonxoff;
    bool rtscts;
    bool dsrdtr;
};

LineSetup line_setup(const serial_settings& s) {
    if (s.baud_rate <= 0) {
        throw SerialFailure(SerialFailure::Kind::baud_rate, s.baud_rate);
    }
    return {static_cast<DWORD>(s.baud_rate), data_bits_value(s.data_bits),
            stop_bits_value(s.stop_bits),    s.xonxoff.value_or(false),
            s.rtscts.value_or(false),        s.dsrdtr.value_or(false)};
}

// A binary 8-bit line without parity and without any character of its own: no error
// replacement, no NUL stripping, no abort on a line error. Flow control only when asked;
// RTS and DTR are raised, as a terminal program does.
void apply_line_setup(DCB& dcb, const LineSetup& setup) {
    dcb.BaudRate = setup.baud_rate;
    dcb.ByteSize = setup.byte_size;
    dcb.StopBits = setup.stop_bits;
    dcb.Parity = NOPARITY;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fOutX = setup.xonxoff ? TRUE : FALSE;
    dcb.fInX = setup.xonxoff ? TRUE : FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    // Windows refuses a state whose two characters are equal, even with XON/XOFF off,
    // and some drivers report both as zero.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fOutxCtsFlow = setup.rtscts ? TRUE : FALSE;
    dcb.fRtsControl = setup.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = setup.dsrdtr ? TRUE : FALSE;
    dcb.fDtrControl = setup.dsrdtr ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
}

// SetCommState succeeds on drivers that quietly keep what they cannot do, so the framing
// that the device depends on is read back and compared.
bool line_setup_taken(const DCB& dcb, const LineSetup& setup) {
    return dcb.BaudRate == setup.baud_rate && dcb.ByteSize == setup.byte_size &&
           dcb.StopBits == setup.stop_bits && dcb.Parity == NOPARITY;
}

// Closes a handle on the failure paths of open(), keeping the error code of the failure
// that is being reported.
class HandleGuard {
  public:
    explicit HandleGuard(HANDLE handle) : handle_(handle) {}
    ~HandleGuard() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            const DWORD saved = ::GetLastError();
            ::CloseHandle(handle_);
            ::SetLastError(saved);
        }
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE handle_;
};

// One overlapped operation. Its OVERLAPPED, event and buffer live on the heap: an operation
// that the driver neither ends nor cancels is left to the driver, memory and all, rather
// than freed under it.
struct Operation {
    OVERLAPPED overlapped{};
    std::array<std::uint8_t, 4096> buffer{};

    Operation() { overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Operation() {
        if (overlapped.hEvent != nullptr) ::CloseHandle(overlapped.hEvent);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
};

// How an operation ended.
struct Ending {
    enum Kind { done, failed, timed_out, stuck } kind;
    DWORD bytes = 0;  // transferred, also by a failed or cancelled operation
    DWORD error = 0;  // with failed
};

// How some drivers end a write that ran into its time-out: as a failure, not as a success
// with fewer bytes. What it wrote, it reports all the same.
bool timed_out(DWORD code) {
    return code == ERROR_TIMEOUT || code == ERROR_SEM_TIMEOUT || code == WAIT_TIMEOUT;
}

// Waits for an operation that `started` (the result of ReadFile or WriteFile) began, up to
// `wait_ms`; then cancels it and waits once more. `op` is released to the driver when it
// does not end even then.
Ending finish(HANDLE handle, std::unique_ptr<Operation>& op, BOOL started, DWORD wait_ms) {
    DWORD bytes = 0;
    if (!started) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return {Ending::failed, 0, error};
        if (::WaitForSingleObject(op->overlapped.hEvent, wait_ms) != WAIT_OBJECT_0) {
            ::CancelIoEx(handle, &op->overlapped);
            if (::WaitForSingleObject(op->overlapped.hEvent, kCancelWaitMs) != WAIT_OBJECT_0) {
                (void)op.release();  // still the driver's
                return {Ending::stuck, 0, 0};
            }
            if (::GetOverlappedResult(handle, &op->overlapped, &bytes, FALSE)) {
                return {Ending::done, bytes, 0};  // ended just as it was cancelled
            }
            const DWORD error = ::GetLastError();
            if (error == ERROR_OPERATION_ABORTED) return {Ending::timed_out, bytes, 0};
            return {Ending::failed, bytes, error};
        }
    }
    if (::GetOverlappedResult(handle, &op->overlapped, &bytes, FALSE)) {
        return {Ending::done, bytes, 0};
    }
    return {Ending::failed, bytes, ::GetLastError()};
}

// Closes a handle on a thread of its own and waits a bounded time: a driver may hold the
// close until its device answers. Whatever the system reports within the wait is given
// back; a close that takes longer goes on alone and counts as done.
std::optional<DWORD> close_bounded(HANDLE handle) {
    struct Shared {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        DWORD error = 0;
    };
    auto shared = std::make_shared<Shared>();
    ::CancelIoEx(handle, nullptr);
    try {
        std::thread([handle, shared] {
            const DWORD error = ::CloseHandle(handle) ? 0 : ::GetLastError();
            std::lock_guard guard(shared->lock);
            shared->done = true;
            shared->error = error;
            shared->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: close here, unbounded, rather than leak the port.
        if (!::CloseHandle(handle)) return ::GetLastError();
        return std::nullopt;
    }
    std::unique_lock guard(shared->lock);
    if (!shared->ended.wait_for(guard, std::chrono::milliseconds(kCancelWaitMs),
                                [&] { return shared->done; })) {
        return std::nullopt;
    }
    if (shared->error != 0) return shared->error;
    return std::nullopt;
}

}  // namespace

struct SerialPort::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Set once the device went away under the open port, or its driver stopped ending
    // operations: the handle is closed already, the port still counts as open until it is
    // closed, and every use reports this failure again.
    struct Lost {
        bool port_error;
        DWORD code;                // port_error
        SerialFailure::Kind kind;  // otherwise
    };
    std::optional<Lost> lost;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (handle != INVALID_HANDLE_VALUE) (void)close_bounded(handle);  // nobody to tell
    }

    void require_open() const {
        if (lost) raise(*lost);
        if (handle == INVALID_HANDLE_VALUE) throw SerialFailure(SerialFailure::Kind::closed);
    }

    [[noreturn]] static void raise(const Lost& failure) {
        if (failure.port_error) throw port_error(failure.code);
        throw SerialFailure(failure.kind);
    }

    // Lets go of the handle for good, keeping `failure` as what every use reports.
    void lose(Lost failure) {
        lost = std::move(failure);
        const HANDLE old = std::exchange(handle, INVALID_HANDLE_VALUE);
        if (old != INVALID_HANDLE_VALUE) (void)close_bounded(old);
    }

    // Reports a failed call; a device that is gone is let go of first.
    [[noreturn]] void fail(DWORD code) {
        Lost failure{true, code, SerialFailure::Kind::not_responding};
        if (device_gone(code)) lose(failure);
        raise(failure);
    }

    // A driver that ended neither the operation nor its cancellation.
    [[noreturn]] void stuck() {
        Lost failure{false, 0, SerialFailure::Kind::not_responding};
        lose(failure);
        raise(failure);
    }
};

SerialPort::SerialPort(std::string name, std::unique_ptr<Impl> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}

SerialPort::~SerialPort() = default;

std::unique_ptr<SerialPort> SerialPort::open(const serial_settings& settings) {
    const LineSetup setup = line_setup(settings);
    const std::wstring path = device_path(settings.port);

    // No sharing: a serial port belongs to one program at a time.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_last_error(PortStep::open);
    HandleGuard guard(handle);

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // On anything but a communication device this fails.
    if (!::GetCommState(handle, &dcb)) throw_last_error(PortStep::line_settings);
    apply_line_setup(dcb, setup);
    if (!::SetCommState(handle, &dcb)) throw_last_error(PortStep::line_settings);

    DCB taken{};
    taken.DCBlength = sizeof(taken);
    if (!::GetCommState(handle, &taken)) throw_last_error(PortStep::line_settings);
    if (!line_setup_taken(taken, setup))
        throw SerialFailure(SerialFailure::Kind::settings_not_taken);

    // ReadIntervalTimeout = MAXDWORD with both read totals 0: ReadFile returns at once
    // with the bytes already received, possibly none.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    if (!::SetCommTimeouts(handle, &timeouts)) throw_last_error(PortStep::line_settings);

    auto impl = std::make_unique<Impl>();
    impl->handle = guard.release();
    return std::unique_ptr<SerialPort>(new SerialPort(settings.port, std::move(impl)));
}

void SerialPort::write_all(std::span<const std::uint8_t> data) {
    impl_->require_open();
    while (!data.empty()) {
        auto op = std::make_unique<Operation>();
        if (op->overlapped.hEvent == nullptr) throw_last_error();
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(data.size(), op->buffer.size()));
        std::copy_n(data.begin(), chunk, op->buffer.begin());
        const BOOL started =
            ::WriteFile(impl_->handle, op->buffer.data(), chunk, nullptr, &op->overlapped);
        const Ending end = finish(impl_->handle, op, started, kWriteWaitMs);
        if (end.kind == Ending::stuck) impl_->stuck();
        if (end.kind == Ending::failed && !timed_out(end.error)) impl_->fail(end.error);
        // A write that ran into its time-out ends with what it wrote; with nothing written
        // the line has stalled.
        if (end.bytes == 0) {
            throw SerialFailure(SerialFailure::Kind::write_stalled);
        }
        data = data.subspan(std::min<std::size_t>(end.bytes, chunk));
    }
}

bool SerialPort::is_open() const {
    return impl_->handle != INVALID_HANDLE_VALUE || impl_->lost.has_value();
}

std::vector<std::uint8_t> SerialPort::read_waiting() {
    impl_->require_open();
    // Line errors (framing, overrun) are cleared and not acted on: the bytes are handed
    // out as they came, and the decoding shows what they are. Some drivers fail this call
    // always; the reads below do not depend on it. A driver that fails it because its
    // device is gone, and so delivers nothing, has that failure reported.
    DWORD errors = 0;
    COMSTAT status{};
    std::optional<DWORD> count_failed;
    if (!::ClearCommError(impl_->handle, &errors, &status)) count_failed = ::GetLastError();

    std::vector<std::uint8_t> bytes;
    for (;;) {
        auto op = std::make_unique<Operation>();
        if (op->overlapped.hEvent == nullptr) {
            if (!bytes.empty()) break;
            throw_last_error();
        }
        const BOOL started =
            ::ReadFile(impl_->handle, op->buffer.data(), static_cast<DWORD>(op->buffer.size()),
                       nullptr, &op->overlapped);
        const Ending end = finish(impl_->handle, op, started, kReadWaitMs);
        if (end.kind == Ending::stuck) {
            if (!bytes.empty()) {
                // Handed out; the port's failure is reported by the next use.
                impl_->lose({false, 0, SerialFailure::Kind::not_responding});
                break;
            }
            impl_->stuck();
        }
        if (op && end.bytes > 0) {
            bytes.insert(bytes.end(), op->buffer.begin(), op->buffer.begin() + end.bytes);
        }
        if (end.kind == Ending::failed) {
            // Bytes already taken are handed out; the failure stays with the port and is
            // reported by the next read.
            if (!bytes.empty()) {
                if (device_gone(end.error)) {
                    impl_->lose({true, end.error, SerialFailure::Kind::not_responding});
                }
                break;
            }
            impl_->fail(end.error);
        }
        // A read that did not end at once although told to was cancelled: what it had, it
        // gave; the rest waits for the next read.
        if (end.kind == Ending::timed_out) break;
        if (end.bytes == 0) break;  // nothing more is waiting
    }
    if (bytes.empty() && count_failed && device_gone(*count_failed)) impl_->fail(*count_failed);
    return bytes;
}

void SerialPort::discard_input() {
    impl_->require_open();
    if (!::PurgeComm(impl_->handle, PURGE_RXCLEAR)) throw_last_error();
}

void SerialPort::close() {
    // A port that was lost was let go of already; closing only ends its failure.
    impl_->lost.reset();
    const HANDLE handle = std::exchange(impl_->handle, INVALID_HANDLE_VALUE);
    if (handle == INVALID_HANDLE_VALUE) return;
    // The handle is gone whatever the close reports, so it is never closed twice.
    if (const auto error = close_bounded(handle)) throw port_error(*error);
}

}  // namespace qvt
