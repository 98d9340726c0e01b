// usb.h's calls on Windows: the devices of libusb0.dll (libusb-win32) when the
// system has it, then those of libusb-1.0 (WinUSB, libusbK), in one bus list.
// The first adapter in that list is the one driven, through the library that
// listed it: an adapter bound to libusb0.sys is driven through libusb0.dll,
// one bound to WinUSB through libusb-1.0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "libusb0_dll.h"
#include "libusb1_route.h"
#include "platform/usb_library.h"
#include "usb.h"

namespace {

// Which library gave the text usb_strerror shows.
bool last_failure_in_dll = false;

usb_bus* last_of(usb_bus* bus)
{
    while (bus && bus->next)
        bus = bus->next;
    return bus;
}

// The two lists are kept apart while either library brings its own up to date.
void split_lists()
{
    if (usb_bus* last = last_of(libusb0_dll_busses()))
        last->next = nullptr;
    if (usb_bus* first = libusb1_busses())
        first->prev = nullptr;
}

void join_lists()
{
    usb_bus* last = last_of(libusb0_dll_busses());
    usb_bus* first = libusb1_busses();
    if (last)
        last->next = first;
    if (first)
        first->prev = last;
}

bool listed_by_dll(const usb_device* device)
{
    for (usb_bus* bus = libusb0_dll_busses(); bus; bus = bus->next)
        if (device->bus == bus)
            return true;
    return false;
}

int dll_result(int result)
{
    if (result < 0)
        last_failure_in_dll = true;
    return result;
}

int libusb1_result(int result)
{
    if (result < 0)
        last_failure_in_dll = false;
    return result;
}

}  // namespace

void usb_init(void)
{
    libusb0_dll_init();
    libusb1_init();
}

int usb_find_busses(void)
{
    split_lists();
    int changes = libusb0_dll_find_busses() + libusb1_find_busses();
    join_lists();
    return changes;
}

int usb_find_devices(void)
{
    split_lists();
    int changes = libusb0_dll_find_devices() + libusb1_find_devices();
    join_lists();
    return changes;
}

struct usb_bus* usb_get_busses(void)
{
    return libusb0_dll_busses() ? libusb0_dll_busses() : libusb1_busses();
}

usb_dev_handle* usb_open(struct usb_device* device)
{
    if (!device || !listed_by_dll(device)) {
        last_failure_in_dll = false;
        return libusb1_open(device);
    }
    void* opened = libusb0_dll_open(device);
    auto* handle = opened ? static_cast<usb_dev_handle*>(calloc(1, sizeof(usb_dev_handle)))
                          : nullptr;
    if (!handle) {
        if (opened)
            libusb0_dll_close(opened);
        last_failure_in_dll = true;
        // libusb-win32 lists only the devices its driver holds: one it can't
        // open is held by another program, or refused to this one.
        errno = opened ? ENOMEM : EBUSY;
        return nullptr;
    }
    handle->other_library = opened;
    return handle;
}

int usb_close(usb_dev_handle* handle)
{
    if (!handle || handle->libusb1)
        return libusb1_result(libusb1_close(handle));
    int result = libusb0_dll_close(handle->other_library);
    free(handle);
    return dll_result(result);
}

int usb_set_configuration(usb_dev_handle* handle, int configuration)
{
    if (!handle || handle->libusb1)
        return libusb1_result(libusb1_set_configuration(handle, configuration));
    return dll_result(libusb0_dll_set_configuration(handle->other_library, configuration));
}

int usb_control_msg(usb_dev_handle* handle, int requesttype, int request, int value, int index,
                    char* bytes, int size, int timeout)
{
    if (!handle || handle->libusb1)
        return libusb1_result(
            libusb1_control_msg(handle, requesttype, request, value, index, bytes, size, timeout));
    return dll_result(libusb0_dll_control_msg(handle->other_library, requesttype, request, value,
                                              index, bytes, size, timeout));
}

char* usb_strerror(void)
{
    return const_cast<char*>(last_failure_in_dll ? libusb0_dll_strerror() : libusb1_strerror());
}

void trace_usb_library(const struct usb_device* device)
{
    if (listed_by_dll(device))
        printf("Found through libusb0.dll (libusb-win32)\n");
    else
        printf("Found through libusb-1.0 (WinUSB or libusbK)\n");
}
