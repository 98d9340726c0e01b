#pragma once
// The descriptors the server may hold: idle clients are the normal case,
// so each may have its own.
#include <sys/resource.h>

// Raises the soft limit to the hard one.
void raise_descriptor_limit();
rlim_t descriptor_limit();
