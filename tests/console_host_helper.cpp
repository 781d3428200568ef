// Holds a console of its own (it is started with one) and runs a program on it, as a console
// window runs a command: standard error on the console, standard output through this helper's
// own, so that a test reads the console's screen and the program's output apart. Answers, on
// its standard error, the commands read from its standard input, one a line:
//   screen      "<byte count>\n" and the console's lines as UTF-8, each without its trailing blanks
//   ctrl-c      the console's Ctrl-C to every program on it, as a user's key press sends it
//   ctrl-break  the console's Ctrl-Break likewise
//   pid         the program's process id
// Each answer but the screen's and the id is "ok\n" or "failed <the system's reason>\n". Ends with the
// program's exit status once it ends (125 when it could not be started). The console's code page
// is UTF-8 (65001), as after "chcp 65001", or the one KADROVOZ_CONSOLE_CODE_PAGE names.
//   console_host_helper <program> [arguments]...
#include "platform/os/windows/Text.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

CRITICAL_SECTION answering;

struct Handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE aValue) : value(aValue) {}
    ~Handle()
    {
        if (value != INVALID_HANDLE_VALUE && value)
            CloseHandle(value);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The events this helper sends reach it too: it stays to tell the program's end.
BOOL WINAPI StayOn(DWORD)
{
    return TRUE;
}

void Answer(const std::string& aText)
{
    EnterCriticalSection(&answering);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), aText.data(), DWORD(aText.size()), &written, nullptr);
    LeaveCriticalSection(&answering);
}

std::string Reason(DWORD aError)
{
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, aError, 0,
                   reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = "error " + std::to_string(aError) + (text ? ": " + os::Utf8(text) : std::string());
    if (text)
        LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    return reason;
}

Handle OpenConsole(const wchar_t* aName)
{
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    return Handle(CreateFileW(aName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr));
}

std::string Screen(HANDLE aOutput)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(aOutput, &info))
        return {};
    std::string lines;
    std::wstring row(size_t(info.dwSize.X), L' ');
    for (SHORT y = 0; y < info.dwSize.Y; ++y) {
        DWORD read = 0;
        if (!ReadConsoleOutputCharacterW(aOutput, row.data(), DWORD(row.size()), COORD{0, y}, &read))
            break;
        std::wstring line = row.substr(0, read);
        line.erase(line.find_last_not_of(L' ') + 1);
        lines += os::Utf8(line) + '\n';
    }
    lines.erase(lines.find_last_not_of('\n') + 1);
    return lines;
}

// The progress line is cut to the window's width: a wide window keeps it whole.
void Widen(HANDLE aOutput)
{
    const COORD largest = GetLargestConsoleWindowSize(aOutput);
    const SHORT width = largest.X > 0 && largest.X < 200 ? largest.X : 200;
    SetConsoleScreenBufferSize(aOutput, COORD{200, 60});
    const SMALL_RECT window{0, 0, SHORT(width - 1), 24};
    SetConsoleWindowInfo(aOutput, TRUE, &window);
}

// What follows the helper's own name on its command line, quoted as it came.
std::wstring ProgramCommandLine()
{
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        for (++line; *line && *line != L'"'; ++line) {
        }
        if (*line)
            ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t')
            ++line;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

DWORD WINAPI EndWithProgram(void* aProcess)
{
    WaitForSingleObject(aProcess, INFINITE);
    DWORD status = 125;
    GetExitCodeProcess(aProcess, &status);
    EnterCriticalSection(&answering);
    ExitProcess(UINT(status));
}

std::string Send(DWORD aEvent)
{
    return GenerateConsoleCtrlEvent(aEvent, 0) ? "ok\n" : "failed " + Reason(GetLastError()) + '\n';
}

} // namespace

int main()
{
    InitializeCriticalSection(&answering);
    SetConsoleCtrlHandler(&StayOn, TRUE);
    const Handle input = OpenConsole(L"CONIN$");
    const Handle output = OpenConsole(L"CONOUT$");
    if (input.value == INVALID_HANDLE_VALUE || output.value == INVALID_HANDLE_VALUE) {
        Answer("failed no console: " + Reason(GetLastError()) + '\n');
        return 125;
    }
    Widen(output.value);
    wchar_t codePage[16] = L"";
    GetEnvironmentVariableW(L"KADROVOZ_CONSOLE_CODE_PAGE", codePage, 16);
    const UINT chosen = *codePage ? UINT(_wtoi(codePage)) : CP_UTF8;
    if (!SetConsoleOutputCP(chosen) || !SetConsoleCP(chosen)) {
        Answer("failed code page " + std::to_string(chosen) + ": " + Reason(GetLastError()) + '\n');
        return 125;
    }
    const HANDLE programOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    SetHandleInformation(programOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.value;
    startup.hStdOutput = programOutput;
    startup.hStdError = output.value;
    std::wstring commandLine = ProgramCommandLine();
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        Answer("failed to start the program: " + Reason(GetLastError()) + '\n');
        return 125;
    }
    CloseHandle(started.hThread);
    const Handle program(started.hProcess);
    if (const HANDLE waiter = CreateThread(nullptr, 0, &EndWithProgram, program.value, 0, nullptr))
        CloseHandle(waiter);

    std::string line;
    char c = 0;
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr) && read == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "screen") {
            const std::string screen = Screen(output.value);
            Answer(std::to_string(screen.size()) + '\n' + screen);
        } else if (line == "pid") {
            Answer(std::to_string(started.dwProcessId) + '\n');
        } else if (line == "ctrl-c") {
            Answer(Send(CTRL_C_EVENT));
        } else if (line == "ctrl-break") {
            Answer(Send(CTRL_BREAK_EVENT));
        } else {
            Answer("failed unknown command " + line + '\n');
        }
        line.clear();
    }
    // the test has gone: so does the program it started
    TerminateProcess(program.value, 125);
    WaitForSingleObject(program.value, INFINITE);
    return 125;
}
