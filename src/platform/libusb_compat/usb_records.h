#pragma once
// Keeping the bus and device records of usb.h: each library behind the calls
// lists its busses and devices its own way, and the records it gives the
// program stay put until the device (or the bus) is gone.
#include <cstdlib>

#include "usb.h"

template <typename record>
void append_record(record*& first, record* added)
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
    removed->next = removed->prev = nullptr;
}

inline usb_bus* bus_located(usb_bus* first, uint32_t location)
{
    for (usb_bus* bus = first; bus; bus = bus->next)
        if (bus->location == location)
            return bus;
    return nullptr;
}

// The record of the library's own device on that bus, or null.
inline usb_device* record_of(usb_bus* bus, const void* library_device)
{
    for (usb_device* record = bus->devices; record; record = record->next)
        if (record->dev == library_device)
            return record;
    return nullptr;
}

// A new bus record at the end of the list; null when memory ran out.
inline usb_bus* add_bus(usb_bus*& first, uint32_t location)
{
    auto* bus = static_cast<usb_bus*>(calloc(1, sizeof(usb_bus)));
    if (!bus)
        return nullptr;
    bus->location = location;
    append_record(first, bus);
    return bus;
}
