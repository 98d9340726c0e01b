#pragma once
// --check-images: every file that would not be served, and why, and every
// name that can't be an image's; then the summary.
#include <string>

// The exit status: 1 when any file would not be served (or the folder
// can't be read).
int check_images_command(const std::string& folder, long long max_image_size);
