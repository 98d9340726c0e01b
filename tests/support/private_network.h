#pragma once
// A network of the test's own (a network namespace): its loopback has the
// MTU of an Ethernet link (1500), so that TCP behaves there as on a real
// link and not in the 64 KiB segments of the host's loopback; and every
// address of fd00::/16 is local, so that clients may come from many IPv6
// prefixes (bound with IP_FREEBIND, as no interface names them). The calling thread enters it, with the threads and processes
// it starts from then on (the server, its clients); the destructor returns
// it to the network it came from. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "program_run.h"

struct private_network {
    private_network()
    {
        if (geteuid() != 0) {
            problem = "a network namespace of its own needs root";
            return;
        }
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || unshare(CLONE_NEWNET) != 0) {
            problem = "unshare(CLONE_NEWNET) failed";
            return;
        }
        entered_ = true;
        for (std::vector<std::string> command :
             {std::vector<std::string>{"ip", "link", "set", "lo", "up", "mtu", "1500"},
              std::vector<std::string>{"ip", "-6", "route", "add", "local", "fd00::/16", "dev",
                                       "lo"}}) {
            program_call call;
            command[0] = find_ip();
            call.arguments = command;
            call.time_limit_seconds = 10;
            program_result result = run_program(call);
            if (!result.exited() || result.exit_code() != 0) {
                problem = command[0] + " " + command[1] + " ...: " + result.errors;
                return;
            }
        }
        ready = true;
    }
    ~private_network()
    {
        if (entered_)
            setns(original_, CLONE_NEWNET);
        if (original_ >= 0)
            close(original_);
    }
    private_network(const private_network&) = delete;
    private_network& operator=(const private_network&) = delete;

    static std::string find_ip()
    {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (access(candidate, X_OK) == 0)
                return candidate;
        return "ip";
    }

    bool ready = false;
    std::string problem;  // why it isn't ready

private:
    int original_ = -1;
    bool entered_ = false;
};

// In a test: skips when the machine can't give it (not root), fails when
// root could and it went wrong.
#define ENTER_PRIVATE_NETWORK(network)                                     \
    private_network network;                                               \
    if (!network.ready && geteuid() != 0)                                  \
        GTEST_SKIP() << network.problem;                                   \
    ASSERT_TRUE(network.ready) << network.problem
