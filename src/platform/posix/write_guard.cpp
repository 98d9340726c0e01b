#include "platform/write_guard.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

static volatile int lease_fd = -1;
static volatile sig_atomic_t lease_broken = 0;
static struct sigaction lease_signal_before;

// The system tells a lease's holder that someone opens the file for writing
// (SIGIO), and lets the opener wait for the lease to be given up: it is given
// up at once, so that the writer doesn't hang, and the run knows.
static void lease_break(int)
{
    int saved_errno = errno;
    lease_broken = 1;
    if (lease_fd >= 0)
        fcntl(lease_fd, F_SETLEASE, F_UNLCK);
    errno = saved_errno;
}

// The stream that holds the lease's descriptor.
static FILE* leased_file = nullptr;

bool keep_writers_out(const char* name, file_identity& held)
{
    FILE* file = open_binary_file(name);
    if (!file)
        return false;
    struct sigaction on_break {};
    on_break.sa_handler = lease_break;
    sigemptyset(&on_break.sa_mask);
    on_break.sa_flags = SA_RESTART;
    sigaction(SIGIO, &on_break, &lease_signal_before);
    lease_broken = 0;
    lease_fd = fileno(file);
    if (fcntl(fileno(file), F_SETLEASE, F_RDLCK) != 0 || !identify_open_file(file, held)) {
        int error = errno;
        lease_fd = -1;
        sigaction(SIGIO, &lease_signal_before, nullptr);
        fclose(file);
        errno = error == EBUSY ? EAGAIN : error;
        return false;
    }
    leased_file = file;
    return true;
}

bool writers_stayed_out()
{
    return lease_fd >= 0 && !lease_broken && fcntl(lease_fd, F_GETLEASE) == F_RDLCK;
}

void let_writers_in()
{
    if (!leased_file)
        return;
    fcntl(fileno(leased_file), F_SETLEASE, F_UNLCK);
    lease_fd = -1;
    fclose(leased_file);
    leased_file = nullptr;
    sigaction(SIGIO, &lease_signal_before, nullptr);
}
