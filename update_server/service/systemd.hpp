#pragma once
// What the server tells systemd and takes from it: the listening sockets it
// passed (socket activation), readiness (Type=notify), and a stop that may
// take the drain's time.
#include <string>
#include <vector>

struct inherited_sockets {
    std::vector<int> fds;
    // Passed on at a reload by a server that had bound them itself (no
    // socket unit): its --bind and --port made them.
    bool bound_by_server = false;
    // The socket unit that made them ("vellor-update-server.socket"), when
    // systemd names it.
    std::string socket_unit;
};

// The listening TCP sockets systemd passed, or a server of ours before a
// reload (none when it started the server without a socket unit, or
// something else did).
inherited_sockets sockets_from_systemd();
// Just before a reload's exec: `sockets` become descriptors 3, 4... of this
// process, announced as systemd announces them, for the program it execs.
void pass_sockets_on(const std::vector<int>& sockets, const inherited_sockets& origin);
// A process that is no longer the service's main one says nothing more.
void stop_telling_systemd();
// From here on the service counts as started.
void tell_systemd_ready(const std::string& listening);
// Stopping, within `seconds`: systemd's stop time-out is pushed past them.
void tell_systemd_stopping(unsigned long long seconds);
