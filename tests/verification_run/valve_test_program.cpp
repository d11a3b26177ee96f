// A valve program for the valve tests on Windows, which have no shell to write one in:
//   valve_test_program log FILE STATUS [ARGS...]  appends ARGS and a line break to FILE, and
//                                                 exits with STATUS
//   valve_test_program hang FILE [ARGS...]        starts a copy of itself that sleeps, writes
//                                                 "ITS-PID CHILD-PID" to FILE and sleeps
//   valve_test_program sleep                      sleeps
// (ARGS: what the valve adds, "open 1200" or "close".)
// A sleep here never ends by itself: the valve must end it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int log_arguments(int argc, char** argv) {
    std::FILE* out = std::fopen(argv[2], "ab");
    if (out == nullptr) return 100;
    for (int i = 4; i < argc; ++i) std::fprintf(out, "%s%s", i == 4 ? "" : " ", argv[i]);
    std::fputs("\n", out);
    std::fclose(out);
    return std::atoi(argv[3]);
}

int hang(const char* file) {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return 101;
    std::wstring line = L"\"" + std::wstring(self, length) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &child)) {
        return 102;
    }
    // Written whole, then renamed: the test reads it once it is there.
    const std::string part = std::string(file) + ".part";
    std::FILE* out = std::fopen(part.c_str(), "wb");
    if (out == nullptr) return 103;
    std::fprintf(out, "%lu %lu\n", GetCurrentProcessId(), child.dwProcessId);
    std::fclose(out);
    if (!MoveFileExA(part.c_str(), file, MOVEFILE_REPLACE_EXISTING)) return 104;
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "log" && argc >= 4) return log_arguments(argc, argv);
    if (mode == "hang" && argc >= 3) return hang(argv[2]);
    if (mode == "sleep") Sleep(INFINITE);
    std::fputs(
        "usage: valve_test_program log FILE STATUS [ARGS...] | hang FILE [ARGS...] | sleep\n",
        stderr);
    return 2;
}
