#pragma once
// The fuzzer's input as a FILE to read (fmemopen refuses an empty buffer).
#include <cstddef>
#include <cstdint>
#include <cstdio>

inline FILE* open_input(const uint8_t* data, size_t size)
{
    return size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "r");
}
