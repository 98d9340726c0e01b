#pragma once
#include <usb.h>

#include "identity/serial_record.h"

// The adapter on the USB bus, as the run holds it once found.
struct vellor_adapter {
    struct usb_device* device;  // its descriptor gives the current version
    usb_dev_handle* handle;     // never closed
};

constexpr unsigned short vellor_vendor_id = 0x04D8;
constexpr unsigned short vellor_product_id = 0x0300;

// What discovery found on the bus.
enum adapter_discovery {
    adapter_not_found,
    adapter_opened,            // found, opened, configuration 1 asked for
    adapter_cannot_be_opened,  // found, and the owner was told why it can't be used
};

// Scans the USB bus for the first Vellor, opens it and selects its
// configuration 1. Prints the discovery traces when trace_enabled is set.
// An adapter that this user or this system's driver doesn't let the program
// open is reported with the reason and the fix.
adapter_discovery find_vellor_adapter(bool trace_enabled, vellor_adapter& adapter);

// Reads the serial number into the record, shows it with the current version,
// and commands the adapter into its bootloader, then waits 10 seconds for it
// to come up. Returns false, after the not-found messages, when the adapter
// can't be driven.
bool switch_vellor_to_bootloader(const vellor_adapter& adapter, serial_record& record);
