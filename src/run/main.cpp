/*
 * Entry point: sets up interrupt cleanup, the standard streams and commands, prints the banner,
 * then does what the options ask. Usage and version end with status 0.
 */
#include <cstdio>

#include "platform/owner_start.h"
#include "platform/system.h"
#include "run/options.h"
#include "run/update_run.h"
#include "flasher/flasher.h"
#include "image/image_file.h"

int main(int argc, char* argv[])
{
    install_interrupt_cleanup(image_file, probe_file);
    prepare_standard_streams();
    find_commands_beside_the_program();
    printf("Vellor Firmeware Update program V02.08 for the Vellor USB adapter\n");
    printf("Brings the adapter's firmware up to date from the update server.\n");
    run_options options = read_options(argc, argv);
    int status = 0;
    if (options.request == run_request::usage)
        print_usage();
    else if (options.request == run_request::version)
        print_version(options);
    else
        status = update_run(options);
    // Called on every path, after all output, just before the status is returned.
    hold_own_console_window();
    return status;
}
