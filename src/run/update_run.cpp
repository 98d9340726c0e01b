#include "run/update_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flasher/flasher.h"
#include "identity/serial_record.h"
#include "server/server_link.h"
#include "usb/vellor_adapter.h"

static bool owner_confirms_update(char yes_no[answer_field_size])
{
    ask_owner("\nAre you sure for update? Yes/No => ", yes_no);
    if (answer_is_yes(yes_no))
        return true;
    printf("Please push the reset switch!\n");
    return false;
}

static int end_with_link_released(SOCKET link)
{
    release_server_link(link);
    return run_ended;
}

static int exit_status_of(flash_outcome outcome)
{
    switch (outcome) {
    case flash_outcome::flashed: return run_flashed;
    case flash_outcome::flash_failed: return run_flash_failed;
    default: return run_ended;
    }
}

// The adapter switched into its bootloader no longer shows under its USB
// identifiers: the next run must be told that it is in bootloader mode. An
// ending signal tells it too, and may come mid-line (at a prompt, among the
// download's dots): its text starts on a line of its own.
static char way_on[300];

static bool switch_keeping_the_way_on(const vellor_adapter& adapter, serial_record& serial)
{
    if (!switch_vellor_to_bootloader(adapter, serial))
        return false;
    snprintf(way_on, sizeof way_on,
             "\nThe Vellor stays in bootloader mode. Run vellor_update again: it will not find "
             "the Vellor on USB and will ask \"Do you set the bootloader mode?\"; answer Yes, "
             "then type its serial number %.8s.\n",
             serial.bytes + 1);
    set_interrupt_farewell(way_on);
    return true;
}

static void tell_how_to_run_again()
{
    printf("%s", way_on + 1);
    set_interrupt_farewell(nullptr);
}

// From the probe to the flasher's verdict, with the adapter in bootloader mode.
static int update_in_bootloader(SOCKET link, bool adapter_found, answer_fields& answers)
{
    if (!probe_bootloader())
        return end_with_link_released(link);
    // A typed number is read as far as it reads ("06 123456" as 6): the owner
    // sees the number the request will name before saying yes.
    if (!adapter_found)
        show_serial_number(answers.serial);
    if (!owner_confirms_update(answers.yes_no))
        return end_with_link_released(link);
    hex_check_result image_check{};
    stored_image written{};
    download_outcome outcome =
        download_image(link, answers.serial, standard_download_limits, image_check, written);
    if (outcome == download_outcome::failed)
        return run_ended;
    flash_outcome flashing = flash_downloaded_image(
        outcome == download_outcome::image_received, image_check, written);
    return exit_status_of(flashing);
}

static int run_stages(const run_options& options)
{
    answer_fields answers{};
    vellor_adapter adapter{};
    if (options.trace_enabled)
        show_update_server(options.server_port);
    adapter_discovery discovery = find_vellor_adapter(options.trace_enabled, adapter);
    if (discovery == adapter_cannot_be_opened)
        return run_ended;
    bool adapter_found = discovery == adapter_opened;
    if (!adapter_found && !run_identity_dialogue(answers))
        return run_ended;
    SOCKET link;
    if (!connect_update_server(options.server_port, link))
        return run_ended;
    if (adapter_found && !switch_keeping_the_way_on(adapter, answers.serial))
        return end_with_link_released(link);
    int status = update_in_bootloader(link, adapter_found, answers);
    // Whatever ended the run after the switch, the adapter waits in its
    // bootloader, where the next run won't find it on USB.
    if (adapter_found && status != run_flashed)
        tell_how_to_run_again();
    return status;
}

// Two runs in one folder would write over each other's image.
static bool folder_is_ours()
{
    folder_lock_result lock = lock_folder(run_lock_file);
    if (lock == folder_lock_result::held_by_another_run)
        printf("Another vellor_update run is using this folder (%s); nothing was done. "
               "Let it end, or run this one from another folder.\n",
               run_lock_file);
    else if (lock == folder_lock_result::failed)
        printf("cannot lock this folder through %s: %s; nothing was done\n", run_lock_file,
               strerror(errno));
    return lock == folder_lock_result::taken;
}

int update_run(const run_options& options)
{
    if (!folder_is_ours())
        return run_ended;
    int status = run_stages(options);
    unlock_folder();
    return status;
}
