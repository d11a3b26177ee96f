// The serial-port facility on Win32 communication handles, as used on Windows.
//
// The handle is synchronous, with time-outs that make a read return at once with what is
// waiting and bound a write that the driver does not take, so neither the GUI thread nor a
// reader task ever waits for the device beyond that.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// The name of a device in the Win32 device namespace. Only COM1 to COM9 are also known
// without it, so every name is given this prefix unless it already has it.
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

[[noreturn]] void throw_system_error(DWORD code) {
    throw PortError(win32_error_text(code));
}

[[noreturn]] void throw_last_error() {
    throw_system_error(::GetLastError());
}

std::wstring device_path(const std::string& name) {
    if (name.find('\0') != std::string::npos) {
        // The system would see only the part before the zero and open another device.
        throw SerialFailure("Имя порта содержит нулевой символ");
    }
    const std::optional<std::wstring> converted = to_wide(name);
    if (!converted) throw SerialFailure("Имя порта не в кодировке UTF-8");
    const std::wstring& wide = *converted;
    if (wide.starts_with(kDevicePrefix)) return wide;
    return std::wstring(kDevicePrefix) + wide;
}

BYTE data_bits_value(int bits) {
    if (bits < 5 || bits > 8) {
        throw SerialFailure("Неподдерживаемое число битов данных: " + std::to_string(bits));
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
            throw SerialFailure("Неподдерживаемое число стоповых битов: " + std::to_string(bits));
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
        throw SerialFailure("Неподдерживаемая скорость порта: " + std::to_string(s.baud_rate));
    }
    if (s.read_timeout.count() < 0) {
        throw SerialFailure("Отрицательный тайм-аут чтения");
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

}  // namespace

struct SerialPort::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Kept as given; it never comes into play, because a read only takes the bytes that
    // are already waiting and so never has anything to wait for.
    std::chrono::milliseconds read_timeout{0};

    void require_open() const {
        if (handle == INVALID_HANDLE_VALUE) throw SerialFailure("Порт закрыт");
    }
};

SerialPort::SerialPort(std::string name, std::unique_ptr<Impl> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}

SerialPort::~SerialPort() {
    // Nobody is left to hear of a failure here.
    if (impl_->handle != INVALID_HANDLE_VALUE) ::CloseHandle(impl_->handle);
}

std::unique_ptr<SerialPort> SerialPort::open(const serial_settings& settings) {
    const LineSetup setup = line_setup(settings);
    const std::wstring path = device_path(settings.port);

    // No sharing: a serial port belongs to one program at a time.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_last_error();
    HandleGuard guard(handle);

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // On anything but a communication device this fails.
    if (!::GetCommState(handle, &dcb)) throw_last_error();
    apply_line_setup(dcb, setup);
    if (!::SetCommState(handle, &dcb)) throw_last_error();

    DCB taken{};
    taken.DCBlength = sizeof(taken);
    if (!::GetCommState(handle, &taken)) throw_last_error();
    if (!line_setup_taken(taken, setup)) throw SerialFailure("Порт не принял параметры линии");

    // ReadIntervalTimeout = MAXDWORD with both read totals 0: ReadFile returns at once
    // with the bytes already received, possibly none.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    if (!::SetCommTimeouts(handle, &timeouts)) throw_last_error();

    auto impl = std::make_unique<Impl>();
    impl->handle = guard.release();
    impl->read_timeout = settings.read_timeout;
    return std::unique_ptr<SerialPort>(new SerialPort(settings.port, std::move(impl)));
}

void SerialPort::write_all(std::span<const std::uint8_t> data) {
    impl_->require_open();
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
        DWORD written = 0;
        if (!::WriteFile(impl_->handle, data.data(), chunk, &written, nullptr)) {
            throw_last_error();
        }
        // A write that ran into its time-out returns what it wrote; with nothing written
        // the line has stalled.
        if (written == 0) {
            throw SerialFailure("Порт не принимает данные: истекло время ожидания записи");
        }
        data = data.subspan(written);
    }
}

bool SerialPort::is_open() const {
    return impl_->handle != INVALID_HANDLE_VALUE;
}

std::vector<std::uint8_t> SerialPort::read_waiting() {
    impl_->require_open();
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        // The driver's count of received bytes. Line errors that it reports alongside
        // (framing, overrun) are cleared and not acted on: the bytes are handed out as
        // they came, and the decoding shows what they are.
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(impl_->handle, &errors, &status)) {
            // Bytes already taken are handed out; the failure stays with the port and is
            // reported by the next read.
            if (!bytes.empty()) break;
            throw_last_error();
        }
        if (status.cbInQue == 0) break;

        const DWORD wanted = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(chunk.size()));
        DWORD got = 0;
        if (!::ReadFile(impl_->handle, chunk.data(), wanted, &got, nullptr)) {
            if (!bytes.empty()) break;
            throw_last_error();
        }
        if (got == 0) break;  // counted but not handed out: take it with the next read
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return bytes;
}

void SerialPort::discard_input() {
    impl_->require_open();
    if (!::PurgeComm(impl_->handle, PURGE_RXCLEAR)) throw_last_error();
}

void SerialPort::close() {
    const HANDLE handle = std::exchange(impl_->handle, INVALID_HANDLE_VALUE);
    if (handle == INVALID_HANDLE_VALUE) return;
    // The handle is gone whatever CloseHandle reports, so it is never closed twice.
    if (!::CloseHandle(handle)) throw_last_error();
}

}  // namespace qvt
