#include "protocol/decode.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace qvt {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::string dec(std::uint64_t value) {
    return std::to_string(value);
}

// Minimum reply lengths of the service decoders (header included).
constexpr std::size_t kHeaderLength = 5;
constexpr std::size_t kMinService0 = 6;
constexpr std::size_t kMinService1 = 12;
constexpr std::size_t kMinService11 = 21;
constexpr std::size_t kMinService99 = 9;
constexpr std::size_t kMinService100 = 10;
constexpr std::size_t kMinService101 = 17;
constexpr std::size_t kMinService252 = 7;

constexpr std::uint8_t kDirectionPositive = 43;  // '+'
constexpr std::uint8_t kUniversalAddressBit = 1u << 5;

}  // namespace

std::uint64_t bytes_to_int(std::span<const std::uint8_t> bytes) {
    // Bytes from index 8 on would be shifted past 64 bits: they add nothing to the
    // value modulo 2^64 and are skipped rather than shifted (which would be undefined).
    std::uint64_t value = 0;
    const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
    for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

std::string format_duration(std::uint64_t seconds) {
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t rest = seconds % 86400;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%u:%02u:%02u", static_cast<unsigned>(rest / 3600),
                  static_cast<unsigned>(rest % 3600 / 60), static_cast<unsigned>(rest % 60));
    if (days == 0) return clock;
    if (days == 1) return std::string("1 day, ") + clock;
    return dec(days) + " days, " + clock;
}

std::string format_fixed(std::uint64_t count, int decimals) {
    std::string digits = dec(count);
    if (decimals <= 0) return digits;
    const auto d = static_cast<std::size_t>(decimals);
    // At least one digit before the point: 5 with two decimals is "0.05".
    if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
    digits.insert(digits.size() - d, 1, '.');
    return digits;
}

std::string format_fixed_difference(std::uint64_t pos, std::uint64_t neg, int decimals) {
    if (pos >= neg) return format_fixed(pos - neg, decimals);  // equal counts give no "-0.00"
    return "-" + format_fixed(neg - pos, decimals);
}

void parse_response(std::span<const std::uint8_t> response, const LineSink& sink) {
    if (response.size() < kHeaderLength) {
        sink("Некорректная длина ответа");
        return;
    }
    const std::uint8_t spc = response[0];
    const std::uint8_t apc = response[1];
    const std::uint8_t sku = response[2];
    const std::uint8_t adr = response[3];
    const std::uint8_t service_num = response[4];
    sink("Ответ сервиса " + dec(service_num) + ":");
    sink("  SPC: " + dec(spc) + ", APC: " + dec(apc));
    sink("  Sku: " + dec(sku) + ", Adr: " + dec(adr));

    switch (service_num) {
        case 0:
            parse_service0_response(response, sink);
            break;
        case 1:
            parse_service1_response(response, sink);
            break;
        case 2:
            sink("  Сброс объема выполнен");
            break;
        case 11:
            parse_service11_response(response, sink);
            break;
        case 99:
            parse_service99_response(response, sink);
            break;
        case 100:
            parse_service100_response(response, sink);
            break;
        case 101:
            parse_service101_response(response, sink);
            break;
        case 252:
            parse_service252_response(response, sink);
            break;
        default:
            sink("  Неизвестный сервис: " + dec(service_num));
            break;
    }
}

void parse_service0_response(std::span<const std::uint8_t> data, const LineSink& sink) {
    if (data.size() < kMinService0) return;
    sink("  Идентифицировано устройство: Sku=" + dec(data[2]) + ", Adr=" + dec(data[3]));
}

void parse_service1_response(std::span<const std::uint8_t> data, const LineSink& sink) {
    if (data.size() < kMinService1) return;
    const Bytes supported = data.subspan(6, 6);
    std::string list = "[";
    for (std::size_t i = 0; i < supported.size(); ++i) {
        if (i != 0) list += ", ";
        list += dec(supported[i]);
    }
    list += "]";
    sink("  Поддерживаемые сервисы: " + list);
    // Three values run together, then "00" and the next two, each after a full stop.
    const std::string version =
        dec(data[6]) + dec(data[7]) + dec(data[8]) + ".00." + dec(data[9]) + "." + dec(data[10]);
    sink("  Версия ПО: " + version);
}

void parse_service11_response(std::span<const std::uint8_t> data, const LineSink& sink) {
    if (data.size() < kMinService11) return;
    const std::uint64_t din = bytes_to_int(data.subspan(5, 4));
    const std::uint64_t dpr = bytes_to_int(data.subspan(9, 4));
    const std::uint64_t dvn = bytes_to_int(data.subspan(13, 4));
    const std::uint64_t dpo = bytes_to_int(data.subspan(17, 4));
    sink("  Время работы:");
    sink("    Длительность интервала: " + format_duration(din));
    sink("    Время работы: " + format_duration(dpr));
    sink("    Сбой питания: " + format_duration(dvn));
    sink("    Ошибки: " + format_duration(dpo));
}

void parse_service99_response(std::span<const std::uint8_t> data, const LineSink& sink) {
    if (data.size() < kMinService99) return;
    const std::uint64_t temperature = bytes_to_int(data.subspan(5, 2));
    // Positions 7 to 9, of those present: two bytes in a 9-byte reply, three otherwise.
    const std::size_t density_end = std::min<std::size_t>(data.size(), 10);
    const std::uint64_t density = bytes_to_int(data.subspan(7, density_end - 7));
    sink("  Температура и плотность:");
    sink("    Температура: " + dec(temperature) + " °C");
    sink("    Плотность: " + dec(density) + " кг/м³");
}

void parse_service100_response(std::span<const std::uint8_t> data, const LineSink& sink) {
    if (data.size() < kMinService100) return;
    const std::uint64_t flow_rate = bytes_to_int(data.subspan(5, 4));
    const std::uint8_t direction = data[9];
    sink("  Мгновенный расход:");
    sink("    Расход: " + format_fixed(flow_rate, 1) + " л/час");
    sink(std::string("    Направление: ") +
         (direction == kDirectionPositive ? "положительное" : "отрицательное"));
}

void parse_service101_response(std::span<const std::uint8_t> data, const LineSink& sink) {
    if (data.size() < kMinService101) return;
    const std::uint64_t pos_volume = bytes_to_int(data.subspan(5, 6));
    const std::uint64_t neg_volume = bytes_to_int(data.subspan(11, 6));
    sink("  Объем:");
    sink("    Положительный: " + format_fixed(pos_volume, 2) + " л");
    sink("    Отрицательный: " + format_fixed(neg_volume, 2) + " л");
    sink("    Суммарный: " + format_fixed_difference(pos_volume, neg_volume, 2) + " л");
}

void parse_service252_response(std::span<const std::uint8_t> data, const LineSink& sink) {
    if (data.size() < kMinService252) return;
    const std::uint8_t cw2 = data[5];
    sink(std::string("  Универсальный адрес: ") +
         ((cw2 & kUniversalAddressBit) != 0 ? "активен" : "заблокирован"));
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(cw2));
    sink(std::string("  CW2: 0x") + hex);
}

}  // namespace qvt
