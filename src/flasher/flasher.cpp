#include "flasher/flasher.h"

#include <cstdio>

#include "image/hex_check.h"
#include "flasher/probe_scan.h"
#include "platform/system.h"
#include "image/image_file.h"

static bool probe_file_has_done()
{
    FILE* output = open_text_file(probe_file);
    if (!output)
        return false;
    bool done = probe_output_has_done(output);
    fclose(output);
    return done;
}

bool probe_bootloader()
{
    // The shell's redirection would follow a link planted under the name.
    remove_file(probe_file);
    run_command("fw_update -ver > fw_version");
    bool done = probe_file_has_done();
    remove_file(probe_file);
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

bool flash_downloaded_image(bool image_came, const hex_check_result& check)
{
    bool flashed = image_came && image_is_intact(check);
    if (flashed)
        run_command("fw_update -ix vellor_n.hex");
    remove_file(image_file);
    return flashed;
}
