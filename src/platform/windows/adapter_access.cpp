#include "platform/adapter_access.h"

#include <cerrno>

// libusb reaches the adapter only through a driver of its kind. A device that
// the driver holds already, but that Windows refuses to open (access denied,
// in use), has its driver: another program holds it.
const char* adapter_access_fix(int error_number)
{
    if (error_number == EACCES || error_number == EBUSY)
        return "Another program is using the adapter: close it (another vellor_update, a "
               "flasher, a terminal program), or unplug the adapter and plug it in again, then "
               "run the update again.";
    return "Windows gives the adapter to no driver this program can use: bind WinUSB (the "
           "shipped INF or Zadig) or libusb-win32 to the adapter, then replug it.";
}
