#pragma once
#include "run/options.h"

// Exit statuses.
// The checked image was handed to the flasher, and the flasher ended well.
constexpr int run_flashed = 0;
// The run ended before anything was flashed.
constexpr int run_ended = 1;
// The flasher ran over the image and failed, or could not be started: the
// adapter stays in bootloader mode, and the update must be run again.
constexpr int run_flash_failed = 2;

// Where a run holds its folder's lock; see lock_folder.
constexpr const char* run_lock_file = "vellor_update.lock";

// The whole update, stage by stage, under the folder's lock; returns the exit
// status.
int update_run(const run_options& options);
