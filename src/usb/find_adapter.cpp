/*
 * Finds and opens the Vellor adapter through the usb library. find_vellor_adapter initialises the
 * library, has it rebuild its bus and device lists, and walks the busses with first_vellor_on
 * until a device matches the vendor and product IDs. It then opens that device and asks for
 * configuration 1. A refused open, or a configuration request refused for permissions, goes
 * through report_cannot_be_opened, which prints the reason and adapter_access_fix's advice. With
 * tracing on, each step prints what it got.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/adapter_access.h"
#include "platform/usb_library.h"
#include "usb/vellor_adapter.h"

// Traces name records by their address; a pointer is shown as a number.
static unsigned long long record_address(const void* record)
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record));
}

static bool is_vellor(const struct usb_device* device)
{
    return device->descriptor.idVendor == vellor_vendor_id &&
           device->descriptor.idProduct == vellor_product_id;
}

static struct usb_device* first_vellor_on(struct usb_bus* bus, bool trace_enabled)
{
    if (trace_enabled)
        printf("dev address %llx\n", record_address(bus->devices));
    for (struct usb_device* device = bus->devices; device; device = device->next) {
        if (trace_enabled)
            printf("Vendor ID %x  Product ID %x \n", device->descriptor.idVendor,
                   device->descriptor.idProduct);
        // The first match on a bus is returned, and devices after it are not looked at.
        if (is_vellor(device)) {
            if (trace_enabled)
                trace_usb_library(device);
            return device;
        }
    }
    return nullptr;
}

// The library's words for its last failure, or the system's for errno.
static const char* failure_reason(int error_number)
{
    // Falls back to strerror when the library gives no text or an empty one.
    const char* reason = usb_strerror();
    if (reason && *reason)
        return reason;
    return strerror(error_number);
}

static adapter_discovery report_cannot_be_opened(int error_number)
{
    printf("The Vellor was found but can't be opened: %s\n", failure_reason(error_number));
    printf("%s\n", adapter_access_fix(error_number));
    return adapter_cannot_be_opened;
}

// A device node that this user may only read opens, but then refuses every
// request: selecting the configuration is the first.
static bool refused_for_access(int result)
{
    // The library reports a failure as a negative errno value.
    return result == -EPERM || result == -EACCES;
}

adapter_discovery find_vellor_adapter(bool trace_enabled, vellor_adapter& adapter)
{
    usb_init();
    if (trace_enabled)
        printf("usb_init OK\n");
    int busses = usb_find_busses();
    if (trace_enabled)
        printf("usb_find_busses OK %d\n", busses);
    int devices = usb_find_devices();
    if (trace_enabled)
        printf("usb_find_devices OK %d\n", devices);
    struct usb_bus* first_bus = usb_get_busses();
    if (trace_enabled)
        printf("bus address %llx\n", record_address(first_bus));
    // Both members are reset, so a run that finds nothing leaves them null.
    adapter = vellor_adapter{nullptr, nullptr};
    // The walk stops at the first bus with a match.
    for (struct usb_bus* bus = first_bus; bus && !adapter.device; bus = bus->next)
        adapter.device = first_vellor_on(bus, trace_enabled);
    if (!adapter.device)
        return adapter_not_found;
    // Cleared so that the number passed on is the one usb_open left, not an older failure.
    errno = 0;
    adapter.handle = usb_open(adapter.device);
    if (!adapter.handle)
        return report_cannot_be_opened(errno);
    int configured = usb_set_configuration(adapter.handle, 1);
    // Only a permission refusal counts here; any other result still returns adapter_opened. The
    // value is negated back to a positive errno for the messages.
    if (refused_for_access(configured))
        return report_cannot_be_opened(-configured);
    return adapter_opened;
}
