#pragma once
// vellor_update_server OPTIONS --reload PID, the units' ExecReload: with
// options that pass --check-options, hands them (and this program file, a
// package upgrade's new one) to the server PID, which a new server then
// replaces (startup/hand_over.hpp). The server running keeps serving when the
// options are bad.
#include <sys/types.h>

#include <string>
#include <vector>

// The exit status: 0 once the server took the reload.
int reload_command(pid_t server, const std::vector<std::string>& arguments);
