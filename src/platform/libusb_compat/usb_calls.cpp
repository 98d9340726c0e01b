// usb.h's calls where libusb-1.0 is the only library behind them.
#include "libusb1_route.h"
#include "usb.h"

// Each usb.h call here passes straight to its libusb1_ counterpart, so return values, error
// numbers and the text of usb_strerror all come from usb_over_libusb1.
void usb_init(void)
{
    libusb1_init();
}

int usb_find_busses(void)
{
    return libusb1_find_busses();
}

int usb_find_devices(void)
{
    return libusb1_find_devices();
}

struct usb_bus* usb_get_busses(void)
{
    return libusb1_busses();
}

usb_dev_handle* usb_open(struct usb_device* device)
{
    return libusb1_open(device);
}

int usb_close(usb_dev_handle* handle)
{
    return libusb1_close(handle);
}

int usb_set_configuration(usb_dev_handle* handle, int configuration)
{
    return libusb1_set_configuration(handle, configuration);
}

int usb_control_msg(usb_dev_handle* handle, int requesttype, int request, int value, int index,
                    char* bytes, int size, int timeout)
{
    return libusb1_control_msg(handle, requesttype, request, value, index, bytes, size, timeout);
}

char* usb_strerror(void)
{
    // The cast only fits libusb 0.1's non-const signature. The text stays const and must not be
    // written through.
    return const_cast<char*>(libusb1_strerror());
}
