#include "run/options.h"

#include <cstdio>
#include <cstring>

#include "identity/answer_field.h"

run_options read_options(int argc, const char* const argv[])
{
    run_options options{false, default_server_port};
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-d", 2) == 0)
            options.trace_enabled = true;
        if (strncmp(argv[i], "-p", 2) == 0) {
            ++i;
            if (i < argc) {
                options.server_port = read_decimal(argv[i]);
            } else {
                printf("iligal port number. Assumed 888\n");
                options.server_port = default_server_port;
            }
        }
    }
    return options;
}
