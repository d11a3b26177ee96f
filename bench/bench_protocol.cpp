// Building request frames and decoding each service's reply: the work the GUI thread does
// around every press, apart from showing the lines. And the port scan.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/raw_line.h"
#include "protocol/decode.h"
#include "protocol/request.h"
#include "serial_link/port_list.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void BM_build_request(benchmark::State& state) {
    const auto service = static_cast<std::uint8_t>(state.range(0));
    const qvt::FieldTexts texts;  // the window's defaults
    for (auto _ : state) {
        qvt::Frame frame = qvt::build_request(service, texts);
        benchmark::DoNotOptimize(frame.data());
    }
}
// 0 and 252 have shapes of their own; 100 stands for the general shape.
BENCHMARK(BM_build_request)->Arg(0)->Arg(100)->Arg(252);

// The slow path of the builder: a field text that does not convert, and the error text.
void BM_build_request_rejected(benchmark::State& state) {
    qvt::FieldTexts texts;
    texts.sku = "abc";
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(qvt::build_request(100, texts));
        } catch (const qvt::BuildError& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}
BENCHMARK(BM_build_request_rejected);

// Replies as a device sends them (the widget tests' worked cases).
struct Reply {
    int service;
    Bytes bytes;
};
const std::vector<Reply>& replies() {
    static const std::vector<Reply> all = {
        {0, {0x01, 0x01, 0x05, 0x07, 0x00, 0x00, 0x0E}},
        {1, {0x01, 0x02, 0x03, 0x04, 0x01, 0x09, 0x02, 0x01, 0x07, 0x03, 0x0E, 0x00, 0x2F}},
        {2, {0x01, 0x02, 0x03, 0x04, 0x02, 0x0C}},
        {11, {0x01, 0x02, 0x03, 0x04, 0x0B, 0x10, 0x0E, 0x00, 0x00, 0xCD, 0x5F,
              0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3, 0x02, 0x00, 0x05}},
        {99, {0x01, 0x02, 0x03, 0x04, 0x63, 0x19, 0x00, 0xE6, 0x03}},
        {100, {0x01, 0x02, 0x03, 0x04, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B, 0x02}},
        {101,
         {0x01, 0x02, 0x03, 0x04, 0x65, 0x15, 0xCD, 0x5B, 0x07, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00,
          0x00, 0x00, 0x9E}},
        {252, {0x01, 0x02, 0x03, 0x04, 0xFC, 0x0A, 0x10}},
    };
    return all;
}

const Bytes& reply_for(int service) {
    for (const Reply& r : replies())
        if (r.service == service) return r.bytes;
    static const Bytes none;
    return none;
}

// parse_response as the application calls it: every line handed to a sink (here one that
// only keeps the line's length, so the figure is the decoding and the text building).
void BM_parse_response(benchmark::State& state) {
    const Bytes& reply = reply_for(static_cast<int>(state.range(0)));
    std::size_t chars = 0;
    const qvt::LineSink sink = [&chars](const std::string& line) { chars += line.size(); };
    for (auto _ : state) {
        qvt::parse_response(reply, sink);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(chars);
}
BENCHMARK(BM_parse_response)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(11)
    ->Arg(99)
    ->Arg(100)
    ->Arg(101)
    ->Arg(252);

// The raw data line of a reply ("ZV -> PC: 01 02 ..."), formed for every received reply.
void BM_format_raw_line(benchmark::State& state) {
    const Bytes& reply = reply_for(101);
    for (auto _ : state) {
        std::string line = qvt::format_raw_line("ZV -> PC:", reply);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_format_raw_line);

// The port scan of start-up and of "Обновить порты": this machine's /sys/class/tty.
void BM_list_serial_ports(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::string> ports = qvt::list_serial_ports();
        benchmark::DoNotOptimize(ports.data());
    }
}
BENCHMARK(BM_list_serial_ports)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
