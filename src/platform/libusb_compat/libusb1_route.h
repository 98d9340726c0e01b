#pragma once
// The libusb 0.1 calls answered by libusb-1.0, over a bus list of their own.
// Where libusb-1.0 is the only library, usb.h's calls are these; where the
// system has another (Windows: libusb-win32's libusb0.dll), its busses come
// first in the list the program sees.
#include "usb.h"

struct libusb_device_handle;

// An opened device: the handle of the library that opened it.
struct usb_dev_handle {
    libusb_device_handle* libusb1;  // null when the other library opened it
    void* other_library;            // that library's own handle
};

void libusb1_init();
int libusb1_find_busses();
int libusb1_find_devices();
usb_bus* libusb1_busses();
// Null when the device can't be opened (libusb1_strerror() says why).
usb_dev_handle* libusb1_open(const usb_device* device);
int libusb1_close(usb_dev_handle* handle);
int libusb1_set_configuration(usb_dev_handle* handle, int configuration);
int libusb1_control_msg(usb_dev_handle* handle, int requesttype, int request, int value,
                        int index, char* bytes, int size, int timeout);
// What went wrong in the last call that failed.
const char* libusb1_strerror();
