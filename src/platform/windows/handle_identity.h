#pragma once
// A file's identity as Windows tells it of an open handle.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/system.h"

void identity_of(const BY_HANDLE_FILE_INFORMATION& information, file_identity& identity);
