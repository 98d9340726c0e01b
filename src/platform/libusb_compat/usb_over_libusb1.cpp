// The libusb 0.1 calls of usb.h over libusb-1.0. Busses are the bus numbers of
// the devices libusb-1.0 lists, in the order they first appear; a bus without
// any device (not even its root hub) is therefore not seen.
#include "usb.h"

#include <libusb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

struct usb_dev_handle {
    libusb_device_handle* device;
};

namespace {

libusb_context* context = nullptr;
usb_bus* first_bus = nullptr;
char last_error[128] = "No error";

// Passes a libusb-1.0 call's result on; a failure's words are kept for
// usb_strerror.
int kept_if_failed(int result)
{
    if (result < 0)
        snprintf(last_error, sizeof last_error, "%s",
                 libusb_strerror(static_cast<libusb_error>(result)));
    return result;
}

int errno_of(int libusb_error)
{
    switch (libusb_error) {
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED: return EINTR;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED: return ENOSYS;
    default: return EIO;
    }
}

template <typename record>
void append(record*& first, record* added)
{
    record** end = &first;
    while (*end) {
        added->prev = *end;
        end = &(*end)->next;
    }
    *end = added;
}

template <typename record>
void unlink_record(record*& first, record* removed)
{
    if (removed->prev)
        removed->prev->next = removed->next;
    else
        first = removed->next;
    if (removed->next)
        removed->next->prev = removed->prev;
}

usb_bus* bus_numbered(uint8_t number)
{
    for (usb_bus* bus = first_bus; bus; bus = bus->next)
        if (bus->location == number)
            return bus;
    return nullptr;
}

bool listed(libusb_device* const* list, ssize_t count, const void* device)
{
    for (ssize_t i = 0; i < count; ++i)
        if (list[i] == device)
            return true;
    return false;
}

bool known(const usb_bus* bus, const libusb_device* device)
{
    for (const usb_device* record = bus->devices; record; record = record->next)
        if (record->dev == device)
            return true;
    return false;
}

// The devices libusb-1.0 lists now; null (and count 0) when it can't list.
ssize_t current_devices(libusb_device*** list)
{
    *list = nullptr;
    if (!context)
        return 0;
    ssize_t count = libusb_get_device_list(context, list);
    if (count < 0) {
        *list = nullptr;
        return 0;
    }
    return count;
}

usb_device* new_device_record(libusb_device* device, usb_bus* bus)
{
    auto* record = static_cast<usb_device*>(calloc(1, sizeof(usb_device)));
    libusb_device_descriptor descriptor;
    if (!record || libusb_get_device_descriptor(device, &descriptor) != 0) {
        free(record);
        return nullptr;
    }
    record->descriptor.bLength = descriptor.bLength;
    record->descriptor.bDescriptorType = descriptor.bDescriptorType;
    record->descriptor.bcdUSB = descriptor.bcdUSB;
    record->descriptor.bDeviceClass = descriptor.bDeviceClass;
    record->descriptor.bDeviceSubClass = descriptor.bDeviceSubClass;
    record->descriptor.bDeviceProtocol = descriptor.bDeviceProtocol;
    record->descriptor.bMaxPacketSize0 = descriptor.bMaxPacketSize0;
    record->descriptor.idVendor = descriptor.idVendor;
    record->descriptor.idProduct = descriptor.idProduct;
    record->descriptor.bcdDevice = descriptor.bcdDevice;
    record->descriptor.iManufacturer = descriptor.iManufacturer;
    record->descriptor.iProduct = descriptor.iProduct;
    record->descriptor.iSerialNumber = descriptor.iSerialNumber;
    record->descriptor.bNumConfigurations = descriptor.bNumConfigurations;
    record->devnum = libusb_get_device_address(device);
    record->bus = bus;
    // The record keeps the device alive for as long as it is listed.
    record->dev = libusb_ref_device(device);
    return record;
}

}  // namespace

void usb_init(void)
{
    if (!context && kept_if_failed(libusb_init(&context)) != 0)
        context = nullptr;
}

int usb_find_busses(void)
{
    libusb_device** list;
    ssize_t count = current_devices(&list);
    int changes = 0;
    for (ssize_t i = 0; i < count; ++i) {
        uint8_t number = libusb_get_bus_number(list[i]);
        if (bus_numbered(number))
            continue;
        auto* bus = static_cast<usb_bus*>(calloc(1, sizeof(usb_bus)));
        if (!bus)
            break;
        bus->location = number;
        append(first_bus, bus);
        ++changes;
    }
    // A bus none of whose devices is listed any more is gone (with its records).
    for (usb_bus* bus = first_bus; bus;) {
        usb_bus* next = bus->next;
        bool in_use = false;
        for (ssize_t i = 0; i < count && !in_use; ++i)
            in_use = libusb_get_bus_number(list[i]) == bus->location;
        if (!in_use && !bus->devices) {
            unlink_record(first_bus, bus);
            free(bus);
            ++changes;
        }
        bus = next;
    }
    if (list)
        libusb_free_device_list(list, 1);
    return changes;
}

int usb_find_devices(void)
{
    libusb_device** list;
    ssize_t count = current_devices(&list);
    int changes = 0;
    for (usb_bus* bus = first_bus; bus; bus = bus->next) {
        for (usb_device* record = bus->devices; record;) {
            usb_device* next = record->next;
            if (!listed(list, count, record->dev)) {
                unlink_record(bus->devices, record);
                libusb_unref_device(static_cast<libusb_device*>(record->dev));
                free(record);
                ++changes;
            }
            record = next;
        }
    }
    for (ssize_t i = 0; i < count; ++i) {
        usb_bus* bus = bus_numbered(libusb_get_bus_number(list[i]));
        if (!bus || known(bus, list[i]))
            continue;
        usb_device* record = new_device_record(list[i], bus);
        if (!record)
            continue;
        append(bus->devices, record);
        ++changes;
    }
    if (list)
        libusb_free_device_list(list, 1);
    return changes;
}

struct usb_bus* usb_get_busses(void)
{
    return first_bus;
}

usb_dev_handle* usb_open(struct usb_device* device)
{
    if (!device || !device->dev) {
        kept_if_failed(LIBUSB_ERROR_INVALID_PARAM);
        return nullptr;
    }
    libusb_device_handle* opened = nullptr;
    if (kept_if_failed(libusb_open(static_cast<libusb_device*>(device->dev), &opened)) != 0)
        return nullptr;
    auto* handle = static_cast<usb_dev_handle*>(calloc(1, sizeof(usb_dev_handle)));
    if (!handle) {
        kept_if_failed(LIBUSB_ERROR_NO_MEM);
        libusb_close(opened);
        return nullptr;
    }
    handle->device = opened;
    return handle;
}

char* usb_strerror(void)
{
    return last_error;
}

int usb_close(usb_dev_handle* handle)
{
    if (!handle)
        return -EINVAL;
    libusb_close(handle->device);
    free(handle);
    return 0;
}

int usb_set_configuration(usb_dev_handle* handle, int configuration)
{
    if (!handle)
        return -EINVAL;
    int result = kept_if_failed(libusb_set_configuration(handle->device, configuration));
    return result < 0 ? -errno_of(result) : 0;
}

int usb_control_msg(usb_dev_handle* handle, int requesttype, int request, int value, int index,
                    char* bytes, int size, int timeout)
{
    if (!handle || size < 0 || size > 0xFFFF || (size > 0 && !bytes))
        return -EINVAL;
    int result = kept_if_failed(libusb_control_transfer(
        handle->device, static_cast<uint8_t>(requesttype), static_cast<uint8_t>(request),
        static_cast<uint16_t>(value), static_cast<uint16_t>(index),
        reinterpret_cast<unsigned char*>(bytes), static_cast<uint16_t>(size),
        static_cast<unsigned>(timeout < 0 ? 0 : timeout)));
    return result < 0 ? -errno_of(result) : result;
}
