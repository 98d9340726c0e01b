#pragma once
#include "run/options.h"

// Exit statuses: a downloaded image was handed to the flasher, or the run
// ended anywhere else.
constexpr int run_flashed = 0;
constexpr int run_ended = 1;

// The whole update, stage by stage; returns the exit status.
int update_run(const run_options& options);
