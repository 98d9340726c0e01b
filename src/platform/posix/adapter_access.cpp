#include "platform/adapter_access.h"

// Only root may write a USB device node unless a udev rule says otherwise;
// the vellor-update package's rule tags the adapter for the user at the
// console.
const char* adapter_access_fix(int)
{
    return "Your user may not use the adapter: install the vellor-update package (its udev rule "
           "lets the user at the console use it) and replug the adapter, or run vellor_update "
           "as root.";
}
