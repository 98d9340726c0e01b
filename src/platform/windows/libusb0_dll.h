#pragma once
// libusb-win32's libusb0.dll, the library of devices bound to its libusb0.sys
// driver: taken from the system folder when it is there with every call the
// program uses. Its busses and devices are given as records of usb.h, copies
// of the library's own.
#include "usb.h"

// Loads the library and starts it (once); false when there is none to use.
bool libusb0_dll_init();
// Each returns the library's own count of changes.
int libusb0_dll_find_busses();
int libusb0_dll_find_devices();
usb_bus* libusb0_dll_busses();
// The library's handle, or null (libusb0_dll_strerror() says why).
void* libusb0_dll_open(const usb_device* device);
int libusb0_dll_close(void* opened);
int libusb0_dll_set_configuration(void* opened, int configuration);
int libusb0_dll_control_msg(void* opened, int requesttype, int request, int value, int index,
                            char* bytes, int size, int timeout);
const char* libusb0_dll_strerror();
