#!/usr/bin/env python3
"""The device side of the Windows serial tests: a pseudo-terminal whose slave side wine
opens as a COM port.

    pty_peer.py DIR

Prints the slave's path on one line, then until SIGTERM:
  - echoes every byte it receives, unchanged, and appends it to DIR/received.bin once
    its echo is written (so a byte found there is already on its way back);
  - writes the slave's line settings, as wine left them, to DIR/line.txt whenever
    they change ("speed=4800 csize=8 parenb=0 ...", replaced whole by a rename);
  - while DIR/pause exists, reads nothing, so the line fills up and a writer stalls;
  - once DIR/hangup exists, closes its side, as a device that is unplugged.

The line starts far from the device's settings (9600 baud, 7 bits, even parity, two
stop bits, every flow control and cooked terminal processing on), so the tests see
whatever the serial facility sets and whatever it fails to set.
"""
import os
import select
import signal
import sys
import termios

SPEEDS = {getattr(termios, "B" + str(rate)): rate
          for rate in (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600,
                       19200, 38400, 57600, 115200, 230400)}

FLAGS = (  # (name, index in the tcgetattr list, bit)
    ("parenb", 2, termios.PARENB), ("cstopb", 2, termios.CSTOPB),
    ("crtscts", 2, termios.CRTSCTS), ("clocal", 2, termios.CLOCAL), ("cread", 2, termios.CREAD),
    ("ixon", 0, termios.IXON), ("ixoff", 0, termios.IXOFF), ("ixany", 0, termios.IXANY),
    ("icrnl", 0, termios.ICRNL), ("inlcr", 0, termios.INLCR), ("igncr", 0, termios.IGNCR),
    ("istrip", 0, termios.ISTRIP), ("parmrk", 0, termios.PARMRK),
    ("opost", 1, termios.OPOST),
    ("icanon", 3, termios.ICANON), ("echo", 3, termios.ECHO), ("isig", 3, termios.ISIG),
    ("iexten", 3, termios.IEXTEN),
)
SIZES = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}


def line_text(fd):
    attrs = termios.tcgetattr(fd)
    parts = ["speed=%s" % SPEEDS.get(attrs[5], "?"),
             "csize=%d" % SIZES[attrs[2] & termios.CSIZE]]
    parts += ["%s=%d" % (name, 1 if attrs[index] & bit else 0) for name, index, bit in FLAGS]
    return " ".join(parts)


def far_from_the_device(fd):
    attrs = termios.tcgetattr(fd)
    attrs[0] |= termios.IXON | termios.IXOFF | termios.ICRNL | termios.ISTRIP | termios.INLCR
    attrs[1] |= termios.OPOST | termios.ONLCR
    attrs[2] = (attrs[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB | termios.CSTOPB | \
        termios.CRTSCTS
    attrs[3] |= termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def write_file(path, text):
    with open(path + ".new", "w") as f:
        f.write(text + "\n")
    os.replace(path + ".new", path)


def main():
    directory = sys.argv[1]
    master, slave = os.openpty()
    # The peer holds the slave open as well: between two opens by the test the line
    # stays up instead of reading as hung up.
    far_from_the_device(slave)
    received = open(os.path.join(directory, "received.bin"), "ab", buffering=0)
    line_file = os.path.join(directory, "line.txt")
    pause_file = os.path.join(directory, "pause")
    hangup_file = os.path.join(directory, "hangup")

    running = True

    def stop(*_):
        nonlocal running
        running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    # Non-blocking, with its own queue of echo bytes: a peer that blocked on a full line
    # would stop reading, the test's writes would never drain, and neither side could end.
    os.set_blocking(master, False)
    pending = bytearray()
    last_line = None
    print(os.ttyname(slave), flush=True)
    while running:
        if master is not None and os.path.exists(hangup_file):
            os.close(master)
            master = None
        if master is None:  # the slave reads as hung up from now on
            select.select([], [], [], 0.02)
            continue
        line = line_text(slave)
        if line != last_line:
            write_file(line_file, line)
            last_line = line
        reading = [] if os.path.exists(pause_file) else [master]
        writing = [master] if pending else []
        try:
            readable, writable, _ = select.select(reading, writing, [], 0.02)
        except InterruptedError:
            continue
        if readable:
            try:
                pending += os.read(master, 65536)
            except BlockingIOError:
                pass
        if pending and (writable or readable):
            try:
                written = os.write(master, pending)
            except BlockingIOError:
                written = 0
            received.write(bytes(pending[:written]))
            del pending[:written]
    return 0


if __name__ == "__main__":
    sys.exit(main())
