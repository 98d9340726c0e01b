#pragma once
// The libusb 0.1 calls and records that the program uses, provided over
// libusb-1.0 where no libusb 0.1 exists, or where a build asks for it; on
// Windows also over libusb-win32's libusb0.dll when the system has it. Only
// what src/usb needs is here; the names and meanings are those of libusb 0.1.
#include <cstdint>

struct usb_device_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct usb_bus;

struct usb_device {
    struct usb_device* next;
    struct usb_device* prev;
    struct usb_bus* bus;
    struct usb_device_descriptor descriptor;
    uint8_t devnum;
    void* dev;  // the device behind this record, as its library knows it
};

struct usb_bus {
    struct usb_bus* next;
    struct usb_bus* prev;
    uint32_t location;  // the bus number
    struct usb_device* devices;
};

struct usb_dev_handle;
typedef struct usb_dev_handle usb_dev_handle;

// Starts the library; later calls do nothing.
void usb_init(void);
// Brings the bus and device lists up to date; each returns how many busses or
// devices appeared or went away since its last call.
int usb_find_busses(void);
int usb_find_devices(void);
// The first bus record, or null when no bus is known.
struct usb_bus* usb_get_busses(void);
// Opens the device; null when it can't be opened (usb_strerror says why).
usb_dev_handle* usb_open(struct usb_device* device);
int usb_close(usb_dev_handle* handle);
// Each returns a negative error number on failure.
int usb_set_configuration(usb_dev_handle* handle, int configuration);
// A control transfer on endpoint 0: the count of bytes moved, or a negative
// error number (-EPIPE for a stall, -ETIMEDOUT, ...).
int usb_control_msg(usb_dev_handle* handle, int requesttype, int request, int value, int index,
                    char* bytes, int size, int timeout);
// What the last call that failed went wrong with, in words ("No error" when
// none has failed yet).
char* usb_strerror(void);
