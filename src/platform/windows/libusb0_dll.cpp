/*
 * Loads libusb0.dll from the system folder on the first init, resolves every entry point it uses,
 * and mirrors the library's busses and devices as usb.h records that callers walk from
 * libusb0_dll_busses(). Find_busses adds a record for each library bus location not yet held and
 * drops records of busses the library no longer lists once they hold no devices. Find_devices
 * drops device records whose library device is gone, then adds or refreshes one for each listed
 * device. Each record keeps the library's own device pointer in dev, which open hands back to the
 * library.
 */
#include "libusb0_dll.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "usb_records.h"

namespace {

// The library's records as it lays them out: packed, with path fields of 512
// bytes (a Linux libusb 0.1 has neither). Only the fields up to the
// descriptor are read.
#pragma pack(push, 1)
struct dll_bus;
struct dll_device {
    dll_device* next;
    dll_device* prev;
    char filename[512];
    dll_bus* bus;
    usb_device_descriptor descriptor;
    void* config;
    void* dev;
    uint8_t devnum;
    uint8_t num_children;
    dll_device** children;
};
struct dll_bus {
    dll_bus* next;
    dll_bus* prev;
    char dirname[512];
    dll_device* devices;
    uint32_t location;
    dll_device* root_dev;
};
#pragma pack(pop)
static_assert(sizeof(usb_device_descriptor) == 18, "the descriptor as USB lays it out");
// With 8-byte pointers: next and prev (16) plus filename (512) plus bus (8) put the descriptor at
// 536; the bus record's location lands at 536 the same way.
static_assert(offsetof(dll_device, descriptor) == 536, "libusb0.dll's device record");
static_assert(offsetof(dll_bus, location) == 536, "libusb0.dll's bus record");

using init_call = void (*)();
using find_call = int (*)();
using busses_call = dll_bus* (*)();
using open_call = void* (*)(dll_device*);
using close_call = int (*)(void*);
using configuration_call = int (*)(void*, int);
using control_call = int (*)(void*, int, int, int, int, char*, int, int);
using strerror_call = const char* (*)();

// Null until load() resolves them; after a partial load some stay set, but usable stays false and
// the guarded calls skip them.
init_call dll_init = nullptr;
find_call dll_find_busses = nullptr;
find_call dll_find_devices = nullptr;
busses_call dll_get_busses = nullptr;
open_call dll_open = nullptr;
close_call dll_close = nullptr;
configuration_call dll_set_configuration = nullptr;
control_call dll_control_msg = nullptr;
strerror_call dll_strerror = nullptr;

// Tried makes loading happen at most once, even when it fails; usable holds its result; first_bus
// heads the records handed to callers.
bool tried = false;
bool usable = false;
usb_bus* first_bus = nullptr;

// The system folder's copy, never one from the current folder or the PATH.
HMODULE load_from_system_folder()
{
    // Sixteen spare characters hold "\libusb0.dll" and its terminator after the folder's name.
    wchar_t path[MAX_PATH + 16];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    // A result of MAX_PATH or more is the size the folder needs, not a copied path.
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    wcscpy(path + length, L"\\libusb0.dll");
    // An absent file yields null here, so LoadLibraryExW never searches elsewhere for the name.
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
        return nullptr;
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename call>
bool take(HMODULE library, const char* name, call& function)
{
    // FARPROC goes through void* to become the typed pointer.
    function = reinterpret_cast<call>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return function != nullptr;
}

bool load()
{
    HMODULE library = load_from_system_folder();
    if (!library)
        return false;
    // The chain stops at the first missing name, and the library is then freed.
    bool complete = take(library, "usb_init", dll_init) &&
                    take(library, "usb_find_busses", dll_find_busses) &&
                    take(library, "usb_find_devices", dll_find_devices) &&
                    take(library, "usb_get_busses", dll_get_busses) &&
                    take(library, "usb_open", dll_open) && take(library, "usb_close", dll_close) &&
                    take(library, "usb_set_configuration", dll_set_configuration) &&
                    take(library, "usb_control_msg", dll_control_msg) &&
                    take(library, "usb_strerror", dll_strerror);
    if (!complete)
        FreeLibrary(library);
    return complete;
}

// Matches by address against every device on every bus the library lists now.
bool still_listed(const void* library_device)
{
    for (dll_bus* bus = dll_get_busses(); bus; bus = bus->next)
        for (dll_device* device = bus->devices; device; device = device->next)
            if (device == library_device)
                return true;
    return false;
}

usb_device* new_device_record(dll_device* device, usb_bus* bus)
{
    // Zeroed, so links and unset fields start null or zero.
    auto* record = static_cast<usb_device*>(calloc(1, sizeof(usb_device)));
    if (!record)
        return nullptr;
    record->bus = bus;
    record->dev = device;
    return record;
}

}  // namespace

bool libusb0_dll_init()
{
    if (!tried) {
        tried = true;
        usable = load();
    }
    // The library's usb_init runs on every call while the library is usable.
    if (usable)
        dll_init();
    return usable;
}

int libusb0_dll_find_busses()
{
    if (!usable)
        return 0;
    int changes = dll_find_busses();
    for (dll_bus* bus = dll_get_busses(); bus; bus = bus->next)
        if (!bus_located(first_bus, bus->location))
            add_bus(first_bus, bus->location);
    // Next is taken first, as the record may be freed.
    for (usb_bus* bus = first_bus; bus;) {
        usb_bus* next = bus->next;
        bool listed = false;
        for (dll_bus* library_bus = dll_get_busses(); library_bus && !listed;
             library_bus = library_bus->next)
            listed = library_bus->location == bus->location;
        // A vanished bus stays while it still holds device records; find_devices prunes those
        // later, so the bus goes on a following find_busses.
        if (!listed && !bus->devices) {
            unlink_record(first_bus, bus);
            free(bus);
        }
        bus = next;
    }
    return changes;
}

int libusb0_dll_find_devices()
{
    if (!usable)
        return 0;
    int changes = dll_find_devices();
    for (usb_bus* bus = first_bus; bus; bus = bus->next) {
        // Stale records are pruned before any are added.
        for (usb_device* record = bus->devices; record;) {
            usb_device* next = record->next;
            if (!still_listed(record->dev)) {
                unlink_record(bus->devices, record);
                free(record);
            }
            record = next;
        }
    }
    for (dll_bus* library_bus = dll_get_busses(); library_bus; library_bus = library_bus->next) {
        // A library bus without a record (find_busses not run since it appeared) is skipped with
        // its devices.
        usb_bus* bus = bus_located(first_bus, library_bus->location);
        if (!bus)
            continue;
        for (dll_device* device = library_bus->devices; device; device = device->next) {
            usb_device* record = record_of(bus, device);
            if (!record && (record = new_device_record(device, bus)))
                append_record(bus->devices, record);
            if (!record)
                continue;
            // Refreshed on each call, for new and existing records alike.
            record->descriptor = device->descriptor;
            record->devnum = device->devnum;
        }
    }
    return changes;
}

usb_bus* libusb0_dll_busses()
{
    return first_bus;
}

void* libusb0_dll_open(const usb_device* device)
{
    return usable && device ? dll_open(static_cast<dll_device*>(device->dev)) : nullptr;
}

int libusb0_dll_close(void* opened)
{
    // Calls straight through; opened must be a handle from libusb0_dll_open.
    return dll_close(opened);
}

int libusb0_dll_set_configuration(void* opened, int configuration)
{
    return dll_set_configuration(opened, configuration);
}

int libusb0_dll_control_msg(void* opened, int requesttype, int request, int value, int index,
                            char* bytes, int size, int timeout)
{
    return dll_control_msg(opened, requesttype, request, value, index, bytes, size, timeout);
}

const char* libusb0_dll_strerror()
{
    const char* text = usable ? dll_strerror() : nullptr;
    // Stands in when the library is unusable or gives no text.
    return text ? text : "libusb0.dll gave no reason";
}
