// The serial-port facility on POSIX terminals (termios), as used on Linux.
//
// The descriptor stays non-blocking for its whole life: a read takes only what is
// waiting, and a write that the driver cannot take waits in poll() for a bounded time,
// so neither the GUI thread nor a reader task ever waits for the device beyond that.
//
// A port belongs to one program at a time: the terminal is made exclusive and locked, so
// a second opener is told the port is busy instead of taking replies at random. A device
// that goes away under an open port (a USB adapter pulled out) has its descriptor closed
// at once, so that the adapter comes back under its old name.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "platform/os_error.h"
#include "serial_link/serial_port.h"

namespace qvt {

namespace {

// How long write_all waits for the driver to take more bytes when it has taken none.
// Each byte the driver accepts starts the wait afresh, so only a stalled line (output
// stopped by flow control, a full buffer nobody drains) runs into it.
constexpr std::chrono::milliseconds kWriteStallTimeout{1000};

[[noreturn]] void throw_os_error(int err, PortStep step = PortStep::use) {
    throw PortError(std::error_code(err, std::system_category()), errno_text(err), step);
}

// The errors with which a terminal says that its device is gone: a hang-up (EIO), a
// driver whose hardware went away (ENODEV, ENXIO). Nothing on such a descriptor works
// again; only the device's return, under a free name, brings the port back.
bool device_gone(int err) {
    return err == EIO || err == ENODEV || err == ENXIO;
}

// Makes the terminal ours alone. TIOCEXCL refuses every later open by anyone but root
// with EBUSY; the advisory lock also keeps out a second program run as root (ours, or a
// terminal program that locks its port), which TIOCEXCL lets through.
void take_exclusive(int fd) {
    if (::ioctl(fd, TIOCEXCL) != 0) throw_os_error(errno, PortStep::open);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        throw_os_error(err == EWOULDBLOCK ? EBUSY : err, PortStep::open);
    }
}

// Asks a serial driver to hand received bytes on at once instead of collecting them for
// its latency timer (16 ms on common USB adapters). Only real serial drivers know the
// request; a pseudo-terminal or a driver without the setting refuses it, and the port
// works as before, only slower to deliver.
void ask_low_latency(int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return;
    serial.flags |= ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &serial);
#else
    (void)fd;
#endif
}

struct BaudEntry {
    int rate;
    speed_t code;
};

constexpr std::array<BaudEntry, 18> kBaudRates = {{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
}};

speed_t baud_code(int rate) {
    for (const auto& entry : kBaudRates) {
        if (entry.rate == rate) return entry.code;
    }
    throw SerialFailure(SerialFailure::Kind::baud_rate, rate);
}

tcflag_t data_bits_flag(int bits) {
    switch (bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        case 8:
            return CS8;
        default:
            throw SerialFailure(SerialFailure::Kind::data_bits, bits);
    }
}

tcflag_t stop_bits_flag(int bits) {
    switch (bits) {
        case 1:
            return 0;
        case 2:
            return CSTOPB;
        default:
            throw SerialFailure(SerialFailure::Kind::stop_bits, bits);
    }
}

// The whole line set-up, decided before anything is opened so that a setting we cannot
// give never leaves a half-configured device behind.
struct LineSetup {
    speed_t speed;
    tcflag_t size;
    tcflag_t stop;
    bool xonxoff;
    bool rtscts;
};

LineSetup line_setup(const serial_settings& s) {
    if (s.port.find('\0') != std::string::npos) {
        // The system would see only the part before the zero and open another device.
        throw SerialFailure(SerialFailure::Kind::zero_in_name);
    }
    if (s.dsrdtr.value_or(false)) {
        // termios has no DSR/DTR handshake; the device's line never asks for one.
        throw SerialFailure(SerialFailure::Kind::dsrdtr);
    }
    return {baud_code(s.baud_rate), data_bits_flag(s.data_bits), stop_bits_flag(s.stop_bits),
            s.xonxoff.value_or(false), s.rtscts.value_or(false)};
}

// Raw 8-bit line (what cfmakeraw gives, spelled out so that every bit we rely on is
// visible): no echo, no line editing, no signals, no translation of CR/LF in either
// direction, no stripping of the eighth bit, no parity; flow control only when asked.
void apply_line_setup(termios& tio, const LineSetup& setup) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
#ifdef CMSPAR
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);  // "stick" parity, Linux only
#endif
    tio.c_cflag |= setup.size | setup.stop | CLOCAL | CREAD;
    if (setup.xonxoff) tio.c_iflag |= IXON | IXOFF;
    if (setup.rtscts) tio.c_cflag |= CRTSCTS;
    // Reads never wait: with both zero a read returns what is there, possibly nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, setup.speed);
    cfsetospeed(&tio, setup.speed);
}

// tcsetattr succeeds when the driver took any part of the request, so the framing that
// the device depends on is read back and compared.
bool line_setup_taken(const termios& tio, const LineSetup& setup) {
    const tcflag_t framing = CSIZE | CSTOPB | PARENB | CRTSCTS;
    const tcflag_t wanted = setup.size | setup.stop | (setup.rtscts ? CRTSCTS : 0);
    return cfgetispeed(&tio) == setup.speed && cfgetospeed(&tio) == setup.speed &&
           (tio.c_cflag & framing) == wanted;
}

// Closes a descriptor on the failure paths of open(), keeping the errno of the failure
// that is being reported.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) {
            const int saved = errno;
            (void)::ioctl(fd_, TIOCNXCL);  // the terminal may outlive this descriptor
            ::close(fd_);
            errno = saved;
        }
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

struct SerialPort::Impl {
    int fd = -1;
    // Non-zero once the device went away under the open port: the descriptor is closed
    // already, the handle still counts as open until it is closed, and every use reports
    // this error of the system's again.
    int gone_error = 0;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        release_device();  // nobody is left to hear of a failure here
    }

    void require_open() const {
        if (gone_error != 0) throw_os_error(gone_error);
        if (fd < 0) throw SerialFailure(SerialFailure::Kind::closed);
    }

    // Reports a failed call; a device that is gone has its descriptor closed first.
    [[noreturn]] void fail(int err) {
        if (device_gone(err)) {
            gone_error = err;
            release_device();
        }
        throw_os_error(err);
    }

    // Gives the device back: the exclusive mode is cleared (it belongs to the terminal,
    // which may outlive this descriptor), the lock goes with the descriptor.
    int release_device() {
        const int old = std::exchange(fd, -1);
        if (old < 0) return 0;
        (void)::ioctl(old, TIOCNXCL);  // fails on a hung-up terminal, which nobody keeps
        return ::close(old);
    }
};

SerialPort::SerialPort(std::string name, std::unique_ptr<Impl> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}

SerialPort::~SerialPort() = default;

std::unique_ptr<SerialPort> SerialPort::open(const serial_settings& settings) {
    const LineSetup setup = line_setup(settings);

    // O_NOCTTY: the port must never become the controlling terminal of the program.
    const int fd = ::open(settings.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, PortStep::open);
    FdGuard guard(fd);
    // Before anything else, so that nobody opens the port between our open and our claim.
    // On anything but a terminal (a regular file, say) this fails with ENOTTY.
    take_exclusive(fd);

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) throw_os_error(errno, PortStep::line_settings);
    apply_line_setup(tio, setup);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw_os_error(errno, PortStep::line_settings);

    termios taken{};
    if (::tcgetattr(fd, &taken) != 0) throw_os_error(errno, PortStep::line_settings);
    if (!line_setup_taken(taken, setup)) {
        throw SerialFailure(SerialFailure::Kind::settings_not_taken);
    }
    ask_low_latency(fd);

    auto impl = std::make_unique<Impl>();
    impl->fd = guard.release();
    return std::unique_ptr<SerialPort>(new SerialPort(settings.port, std::move(impl)));
}

void SerialPort::write_all(std::span<const std::uint8_t> data) {
    impl_->require_open();
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + kWriteStallTimeout;
    while (!data.empty()) {
        const ssize_t n = ::write(impl_->fd, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            deadline = Clock::now() + kWriteStallTimeout;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) impl_->fail(errno);

        // The driver took nothing: wait until it can take more, or give up.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw SerialFailure(SerialFailure::Kind::write_stalled);
        }
        pollfd pfd{impl_->fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) impl_->fail(errno);
        // Ready, timed out or interrupted: the next write or the deadline test decides.
    }
}

bool SerialPort::is_open() const {
    return impl_->fd >= 0 || impl_->gone_error != 0;
}

std::vector<std::uint8_t> SerialPort::read_waiting() {
    impl_->require_open();
    // A terminal that has been hung up (the master side of a pseudo-terminal closed, a
    // USB adapter pulled out) reads as "nothing waiting" for ever; asking the driver how
    // much is waiting fails there with the system's own EIO, so the failure surfaces.
    // The count itself is not used: bytes still on their way from the driver's receive
    // buffer are not in it yet, and the reads below take them as well.
    int counted = 0;
    if (::ioctl(impl_->fd, FIONREAD, &counted) != 0) impl_->fail(errno);

    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        const ssize_t n = ::read(impl_->fd, chunk.data(), chunk.size());
        if (n > 0) {
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
            continue;
        }
        if (n == 0) break;  // VMIN = VTIME = 0: nothing more is waiting
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Bytes already taken are handed out; the failure stays with the line and is
        // reported by the next read.
        if (!bytes.empty()) break;
        impl_->fail(errno);
    }
    return bytes;
}

void SerialPort::discard_input() {
    impl_->require_open();
    if (::tcflush(impl_->fd, TCIFLUSH) != 0) throw_os_error(errno);
}

void SerialPort::close() {
    // A device that went away was let go of already; closing only ends its error.
    impl_->gone_error = 0;
    if (impl_->fd < 0) return;
    // Linux releases the descriptor even when close reports a failure (EINTR included),
    // so it is never closed a second time.
    if (impl_->release_device() != 0) throw_os_error(errno);
}

}  // namespace qvt
