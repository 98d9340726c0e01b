#include "platform/usb_library.h"

// One library reaches every device here.
void trace_usb_library(const struct usb_device*) {}
