#include "platform/adapter_access.h"

// libusb reaches the adapter only through a driver of its kind.
const char* adapter_access_fix()
{
    return "Windows gives the adapter to no driver this program can use: bind WinUSB (the "
           "shipped INF or Zadig) or libusb-win32 to the adapter, then replug it.";
}
