// Serial ports as Windows lists them: HARDWARE\DEVICEMAP\SERIALCOMM holds one value per
// serial device that a driver has started, its data the port's name (COM3). Reading it
// opens no port.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/text_conversion.h"
#include "serial_link/port_list.h"
#include "serial_link/serial_port.h"

namespace qvt {

namespace {

class Key {
  public:
    explicit Key(HKEY key) : key_(key) {}
    ~Key() { ::RegCloseKey(key_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }

  private:
    HKEY key_;
};

}  // namespace

std::vector<std::string> list_serial_ports() {
    HKEY opened = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                     KEY_QUERY_VALUE, &opened);
    // The key exists only while some serial device is there.
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS)
        throw PortError(std::error_code(static_cast<int>(status), std::system_category()),
                        win32_error_text(static_cast<DWORD>(status)));
    const Key key(opened);

    DWORD count = 0;
    DWORD max_name = 0;
    DWORD max_data = 0;
    status = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &count, &max_name, &max_data, nullptr, nullptr);
    if (status != ERROR_SUCCESS)
        throw PortError(std::error_code(static_cast<int>(status), std::system_category()),
                        win32_error_text(static_cast<DWORD>(status)));

    std::vector<std::string> ports;
    for (DWORD index = 0; index < count; ++index) {
        std::wstring name(max_name + 1, L'\0');
        std::wstring data(max_data / sizeof(wchar_t) + 1, L'\0');
        DWORD name_size = static_cast<DWORD>(name.size());
        DWORD data_size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        status = ::RegEnumValueW(key.get(), index, name.data(), &name_size, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &data_size);
        // A device that went away meanwhile ends the list early.
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS)
            throw PortError(std::error_code(static_cast<int>(status), std::system_category()),
                            win32_error_text(static_cast<DWORD>(status)));
        if (type != REG_SZ) continue;
        data.resize(data_size / sizeof(wchar_t));
        while (!data.empty() && data.back() == L'\0') data.pop_back();
        if (!data.empty()) ports.push_back(to_utf8(data));
    }
    return ports;
}

}  // namespace qvt
