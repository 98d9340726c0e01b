#include "platform/owner_start.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The folder that holds the running program, or an empty string.
static std::vector<wchar_t> program_folder()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {L'\0'};
        if (length < path.size())
            break;
        path.resize(path.size() * 2);
    }
    wchar_t* last_separator = wcsrchr(path.data(), L'\\');
    if (!last_separator)
        return {L'\0'};
    *last_separator = L'\0';
    return path;
}

// cmd.exe looks in the current folder first, then along the PATH: the
// program's folder goes to the PATH's front. A folder whose name holds the
// PATH's separator is quoted, as cmd.exe reads it.
void find_commands_beside_the_program()
{
    std::vector<wchar_t> folder = program_folder();
    if (folder[0] == L'\0')
        return;
    DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::vector<wchar_t> path(length + 1, L'\0');
    if (length)
        GetEnvironmentVariableW(L"PATH", path.data(), length + 1);
    bool quoted = wcschr(folder.data(), L';') != nullptr;
    std::wstring value = quoted ? L"\"" + std::wstring(folder.data()) + L"\""
                                : std::wstring(folder.data());
    if (path[0] != L'\0')
        value += L";" + std::wstring(path.data());
    SetEnvironmentVariableW(L"PATH", value.c_str());
}

static bool standard_input_is_console()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// A console that lists no process but this one was made for it: the program
// was double-clicked (or started by a shortcut), and the window goes when it ends.
static bool console_is_its_own()
{
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

void hold_own_console_window()
{
    if (!standard_input_is_console() || !console_is_its_own())
        return;
    printf("Press Enter to close this window.");
    fflush(stdout);
    char line[256];
    fgets(line, sizeof line, stdin);
}
