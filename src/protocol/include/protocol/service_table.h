// The eight services the tool offers, in the order of their buttons.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qvt {

enum class RequestShape { service0, general, service252 };

struct ServiceInfo {
    std::uint8_t number;
    std::string_view label;
    RequestShape shape;
};

inline constexpr std::array<ServiceInfo, 8> services{{
    {0, "0 - Идентификация адреса", RequestShape::service0},
    {1, "1 - Версия ПО", RequestShape::general},
    {2, "2 - Сброс объема", RequestShape::general},
    {11, "11 - Время работы", RequestShape::general},
    {99, "99 - Температура и плотность", RequestShape::general},
    {100, "100 - Мгновенный расход", RequestShape::general},
    {101, "101 - Объем", RequestShape::general},
    {252, "252 - Управление адресом", RequestShape::service252},
}};

// The request shape is chosen by the number alone: 0 and 252 have their own, every
// other number (listed or not) goes to the general request.
constexpr RequestShape request_shape_for(std::uint8_t service_num) {
    if (service_num == 0) return RequestShape::service0;
    if (service_num == 252) return RequestShape::service252;
    return RequestShape::general;
}

}  // namespace qvt
