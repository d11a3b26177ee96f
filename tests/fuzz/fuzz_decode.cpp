// Fuzzes reply decoding: any byte sequence decodes without failing, into one-line texts
// whose number and header follow the frame layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "protocol/decode.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::vector<std::string> decode(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> lines;
    qvt::parse_response(bytes, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

struct StopDecoding {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::vector<std::string> lines = decode(bytes);

    if (size < 5) {
        check(lines.size() == 1 && lines[0] == "Некорректная длина ответа", "short reply");
    } else {
        // Three header lines, then at most five of one service decoder.
        check(lines.size() >= 3 && lines.size() <= 8, "line count");
        check(lines[0] == "Ответ сервиса " + std::to_string(bytes[4]) + ":", "header line");
    }
    for (const std::string& line : lines) {
        check(!line.empty() && line.size() < 200, "line length");
        check(line.find_first_of("\r\n") == std::string::npos, "line break in a line");
    }

    // No decoder reads past position 20: the bytes after it change nothing.
    if (size > 21) check(decode(bytes.first(21)) == lines, "bytes past position 20 matter");

    // A sink that fails stops the decoding at that line, the earlier lines issued.
    const std::size_t stop_at = size % (lines.size() + 1);
    std::vector<std::string> seen;
    bool stopped = false;
    try {
        qvt::parse_response(bytes, [&](const std::string& line) {
            if (seen.size() == stop_at) throw StopDecoding{};
            seen.push_back(line);
        });
    } catch (const StopDecoding&) {
        stopped = true;
    }
    check(stopped == (stop_at < lines.size()), "failing sink did not stop the decoding");
    check(std::equal(seen.begin(), seen.end(), lines.begin()) &&
              seen.size() == std::min(stop_at, lines.size()),
          "lines before the failing sink");
    return 0;
}
