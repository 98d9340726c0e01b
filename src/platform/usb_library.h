#pragma once
// Where more than one library can reach the adapter (Windows: libusb-win32's
// libusb0.dll for a device bound to libusb0.sys, libusb-1.0 for one bound to
// WinUSB or libusbK), the USB traces name the one that listed the device.
// Prints nothing where there is only one.
struct usb_device;
void trace_usb_library(const struct usb_device* device);
