// The libusb 0.1 calls over libusb-1.0. Busses are the bus numbers of the
// devices libusb-1.0 lists, in the order they first appear; a bus without
// any device (not even its root hub) is therefore not seen.
#include <libusb.h>

#include <cerrno>
#include <cstdlib>

#include "libusb1_route.h"
#include "usb_records.h"

namespace {

// Null until libusb1_init succeeds. While it is null, current_devices lists nothing, so the find
// calls can only drop records.
libusb_context* context = nullptr;
// Head of the bus list given to the program. Its bus and device records are allocated and freed
// here, never by the caller.
usb_bus* first_bus = nullptr;
// Only failed() sets this. A later success leaves it alone, so usb_strerror keeps naming the last
// failure.
const char* last_error = "No error";

// Any libusb-1.0 code without its own case, such as LIBUSB_ERROR_IO or LIBUSB_ERROR_OTHER, becomes
// EIO.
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

// The 0.1 answer to a failed libusb-1.0 call: a negative error number, and
// the text usb_strerror gives until the next failure.
int failed(int libusb_error)
{
    last_error = libusb_strerror(libusb_error);
    // For example, LIBUSB_ERROR_PIPE gives -EPIPE, which 0.1 callers read as a stall.
    return -errno_of(libusb_error);
}

// Compares pointers alone: a record counts as present while libusb-1.0's current list holds the
// very object that record referenced.
bool listed(libusb_device* const* list, ssize_t count, const void* device)
{
    for (ssize_t i = 0; i < count; ++i)
        if (list[i] == device)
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
    // A listing failure records no text in last_error, and callers simply see no devices.
    if (count < 0) {
        *list = nullptr;
        return 0;
    }
    return count;
}

usb_device* new_device_record(libusb_device* device, usb_bus* bus)
{
    // calloc leaves next and prev null, as append_record needs before it links the record.
    auto* record = static_cast<usb_device*>(calloc(1, sizeof(usb_device)));
    libusb_device_descriptor descriptor;
    // A device whose descriptor can't be read gets no record now. The next find call tries it
    // again.
    if (!record || libusb_get_device_descriptor(device, &descriptor) != 0) {
        free(record);
        return nullptr;
    }
    // Copied field by field, because usb.h's descriptor is its own struct and not libusb's.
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

void libusb1_init()
{
    // A second call keeps the existing context, so usb_init may be called more than once.
    int result = context ? 0 : libusb_init(&context);
    if (result != 0) {
        // Context stays null, so every later find call lists nothing.
        failed(result);
        context = nullptr;
    }
}

int libusb1_find_busses()
{
    libusb_device** list;
    ssize_t count = current_devices(&list);
    int changes = 0;
    for (ssize_t i = 0; i < count; ++i) {
        // Busses are added in the order their devices are listed. For example, devices on busses
        // 3, 1, 3 give bus records 3 then 1.
        uint8_t number = libusb_get_bus_number(list[i]);
        if (bus_located(first_bus, number))
            continue;
        // When memory runs out, adding stops here; the remaining busses are tried on the next
        // call.
        if (!add_bus(first_bus, number))
            break;
        ++changes;
    }
    // A bus none of whose devices is listed any more is gone (with its records).
    for (usb_bus* bus = first_bus; bus;) {
        usb_bus* next = bus->next;
        bool in_use = false;
        for (ssize_t i = 0; i < count && !in_use; ++i)
            in_use = libusb_get_bus_number(list[i]) == bus->location;
        // A bus still holding device records stays. Those records go in libusb1_find_devices, so
        // an emptied bus is freed on the following find_busses call.
        if (!in_use && !bus->devices) {
            unlink_record(first_bus, bus);
            free(bus);
            ++changes;
        }
        bus = next;
    }
    // The second argument unreferences each listed device; records keep the reference they took in
    // new_device_record.
    if (list)
        libusb_free_device_list(list, 1);
    return changes;
}

int libusb1_find_devices()
{
    libusb_device** list;
    ssize_t count = current_devices(&list);
    int changes = 0;
    // Gone devices are dropped and unreferenced before new ones are appended.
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
        usb_bus* bus = bus_located(first_bus, libusb_get_bus_number(list[i]));
        // A device on a bus not yet recorded is skipped, so usb_find_busses must run before
        // usb_find_devices. Existing records stay in place, so the program's pointers to them hold
        // while the device is listed.
        if (!bus || record_of(bus, list[i]))
            continue;
        usb_device* record = new_device_record(list[i], bus);
        if (!record)
            continue;
        append_record(bus->devices, record);
        ++changes;
    }
    if (list)
        libusb_free_device_list(list, 1);
    return changes;
}

usb_bus* libusb1_busses()
{
    return first_bus;
}

usb_dev_handle* libusb1_open(const usb_device* device)
{
    if (!device || !device->dev) {
        failed(LIBUSB_ERROR_INVALID_PARAM);
        return nullptr;
    }
    libusb_device_handle* opened = nullptr;
    int result = libusb_open(static_cast<libusb_device*>(device->dev), &opened);
    if (result != 0) {
        failed(result);
        return nullptr;
    }
    // calloc leaves other_library null. The handle owns the libusb-1.0 handle until libusb1_close.
    auto* handle = static_cast<usb_dev_handle*>(calloc(1, sizeof(usb_dev_handle)));
    if (!handle) {
        // The device is closed again so it isn't left open without a handle that could close it.
        libusb_close(opened);
        failed(LIBUSB_ERROR_NO_MEM);
        return nullptr;
    }
    handle->libusb1 = opened;
    return handle;
}

int libusb1_close(usb_dev_handle* handle)
{
    if (!handle)
        return failed(LIBUSB_ERROR_INVALID_PARAM);
    libusb_close(handle->libusb1);
    free(handle);
    return 0;
}

int libusb1_set_configuration(usb_dev_handle* handle, int configuration)
{
    if (!handle)
        return failed(LIBUSB_ERROR_INVALID_PARAM);
    int result = libusb_set_configuration(handle->libusb1, configuration);
    // Success gives 0, whatever libusb-1.0 returned.
    return result < 0 ? failed(result) : 0;
}

int libusb1_control_msg(usb_dev_handle* handle, int requesttype, int request, int value,
                        int index, char* bytes, int size, int timeout)
{
    // wLength is 16 bits, so a larger size is refused before the cast could cut it. For example,
    // size 70000 gives -EINVAL.
    if (!handle || size < 0 || size > 0xFFFF || (size > 0 && !bytes))
        return failed(LIBUSB_ERROR_INVALID_PARAM);
    int result = libusb_control_transfer(
        handle->libusb1, static_cast<uint8_t>(requesttype), static_cast<uint8_t>(request),
        static_cast<uint16_t>(value), static_cast<uint16_t>(index),
        reinterpret_cast<unsigned char*>(bytes), static_cast<uint16_t>(size),
        static_cast<unsigned>(timeout < 0 ? 0 : timeout));
    // On success the result is the number of bytes moved.
    return result < 0 ? failed(result) : result;
}

const char* libusb1_strerror()
{
    return last_error;
}
