#pragma once
// What the server tells systemd and takes from it: the listening sockets it
// passed (socket activation), readiness (Type=notify), and a stop that may
// take the drain's time.
#include <string>
#include <vector>

// The listening TCP sockets systemd passed (none when it started the server
// without a socket unit, or something else did).
std::vector<int> sockets_from_systemd();
// From here on the service counts as started.
void tell_systemd_ready(const std::string& listening);
// Stopping, within `seconds`: systemd's stop time-out is pushed past them.
void tell_systemd_stopping(unsigned long long seconds);
