#pragma once
// The current folder as an overlay file system shows it: the same folder in
// the overlay's upper layer holds the files made here, and runs started there
// see them as other files, whose locks don't meet this view's.
#include <cstddef>

// Puts the current folder's counterpart in the overlay's upper layer into
// path, when the current folder is on an overlay file system that names its
// upper layer. Returns false otherwise (any other file system included).
bool overlay_upper_folder(char* path, size_t size);
