/*
 * Turns the command line into run_options, which main uses to choose between usage, version and an
 * update. Each argument is matched whole against the request names, and by prefix against -d and
 * -p.
 */
#include "run/options.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "identity/answer_field.h"
#include "server/server_link.h"

static run_request request_named_by(const char* argument)
{
    // Only exact whole-argument matches name a request; anything else, including options and port
    // values, reads as update.
    for (const char* usage_option : {"-h", "--help", "-?", "/?"}) {
        if (strcmp(argument, usage_option) == 0)
            return run_request::usage;
    }
    if (strcmp(argument, "--version") == 0)
        return run_request::version;
    return run_request::update;
}

run_options read_options(int argc, const char* const argv[])
{
    run_options options{false, default_server_port, run_request::update};
    for (int i = 1; i < argc; ++i) {
        // The first usage or version argument wins: in "--version -h" the request stays version,
        // since later arguments are only checked while it is still update.
        if (options.request == run_request::update)
            options.request = request_named_by(argv[i]);
        if (strncmp(argv[i], "-d", 2) == 0)
            options.trace_enabled = true;
        if (strncmp(argv[i], "-p", 2) == 0) {
            // The port value is consumed here, so in "-p -d" the -d is read as the port and never
            // turns traces on.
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

void print_usage()
{
    printf("Usage: vellor_update [-d] [-p PORT]\n"
           "  -d         print the update server, then USB discovery traces\n"
           "  -p PORT    the update server's TCP port (default 888)\n"
           "  -h, --help, -?, /?   print this help and end\n"
           "  --version  print the program's version and update server, and end\n"
           "Run it in a folder of its own: it writes vellor_n.hex, fw_version and\n"
           "vellor_update.lock there, and removes them again.\n"
           "Exit status: 0 the image was flashed, 1 the run ended before flashing,\n"
           "2 the flasher failed (the adapter stays in bootloader mode: run the update again).\n");
}

void print_version(const run_options& options)
{
    printf("vellor_update %s\n", VELLOR_VERSION);
    show_update_server(options.server_port);
}
