#pragma once
// The POSIX calls that the unit tests use, for the Windows C runtime.
#include <cstdio>
#include <cstring>

// The bytes in a temporary file, read from the start.
inline FILE* fmemopen(void* bytes, size_t size, const char*)
{
    FILE* file = tmpfile();
    if (!file)
        return nullptr;
    if (fwrite(bytes, 1, size, file) != size) {
        fclose(file);
        return nullptr;
    }
    rewind(file);
    return file;
}

// The null device has its own name.
inline FILE* vellor_test_fopen(const char* name, const char* mode)
{
    return fopen(strcmp(name, "/dev/null") == 0 ? "NUL" : name, mode);
}
#define fopen vellor_test_fopen
