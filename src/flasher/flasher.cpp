#include "flasher/flasher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flasher/probe_scan.h"
#include "image/hex_check.h"
#include "image/image_file.h"

static bool same_file(const file_identity& one, const file_identity& other)
{
    return one.volume == other.volume && one.index == other.index;
}

// The probe's output file is created here, empty, before the flasher runs:
// whatever stood under its name (a stale answer, a link) is gone, and the
// redirection writes into this very file, which is checked afterwards.
static bool create_probe_file(file_identity& created)
{
    if (!remove_file(probe_file)) {
        printf("cannot remove %s: %s\n", probe_file, strerror(errno));
        return false;
    }
    FILE* file = create_new_file(probe_file);
    if (!file) {
        printf("cannot create %s: %s\n", probe_file, strerror(errno));
        return false;
    }
    bool known = identify_open_file(file, created);
    int error = errno;
    fclose(file);
    if (!known)
        printf("cannot examine %s: %s\n", probe_file, strerror(error));
    return known;
}

static bool probe_file_has_done(const file_identity& created)
{
    FILE* output = open_text_file(probe_file);
    if (!output) {
        printf("cannot read %s: %s\n", probe_file, strerror(errno));
        return false;
    }
    file_identity read{};
    bool ours = identify_open_file(output, read) && same_file(read, created);
    if (!ours)
        printf("%s was replaced while the flasher ran; its answer does not count\n", probe_file);
    bool done = ours && probe_output_has_done(output);
    fclose(output);
    return done;
}

static void report_unstarted_flasher(int status)
{
    const char* failure = command_start_failure(status);
    if (failure)
        printf("fw_update could not be started (%s)\n", failure);
}

bool probe_bootloader()
{
    file_identity created{};
    bool done = false;
    if (create_probe_file(created)) {
        report_unstarted_flasher(run_command("fw_update -ver > fw_version"));
        done = probe_file_has_done(created);
        if (!remove_file(probe_file))
            printf("cannot remove %s: %s\n", probe_file, strerror(errno));
    }
    if (!done) {
        printf("Not found the Vellor or not bootloader mode\n");
        printf("Please set the bootloader mode and retry!\n");
    }
    return done;
}

static bool image_is_intact(const hex_check_result& check)
{
    if (!check.intact)
        printf("%s is damaged: %s at line %llu; nothing was flashed\n", image_file, check.problem,
               check.line);
    return check.intact;
}

// Only the file that was written and checked may reach the flasher.
static bool image_is_the_checked_file(const file_identity& written)
{
    file_identity named{};
    if (!identify_named_file(image_file, named)) {
        printf("%s is gone or no longer a plain file (%s); nothing was flashed\n", image_file,
               strerror(errno));
        return false;
    }
    if (!same_file(named, written) || named.size != written.size) {
        printf("%s was replaced or changed after its check; nothing was flashed\n", image_file);
        return false;
    }
    return true;
}

static flash_outcome report_flasher_run(int status)
{
    report_unstarted_flasher(status);
    if (command_succeeded(status)) {
        printf("The firmware update succeeded: fw_update has written the checked image.\n");
        return flash_outcome::flashed;
    }
    char how[64];
    describe_command_status(status, how, sizeof how);
    printf("The firmware update FAILED: fw_update ended with %s. The Vellor stays in bootloader "
           "mode; please run the update again!\n",
           how);
    return flash_outcome::flash_failed;
}

flash_outcome flash_downloaded_image(bool image_came, const hex_check_result& check,
                                     const file_identity& written)
{
    flash_outcome outcome = flash_outcome::not_flashed;
    if (image_came && image_is_intact(check) && image_is_the_checked_file(written))
        outcome = report_flasher_run(run_command("fw_update -ix vellor_n.hex"));
    remove_file(image_file);
    return outcome;
}
