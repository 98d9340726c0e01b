/*
 * Lifts the soft open-file limit to the hard one when readable, and reports the soft limit, 0 if
 * unreadable.
 */
#include "startup/descriptor_limit.hpp"

void raise_descriptor_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

rlim_t descriptor_limit()
{
    rlimit limit;
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}
