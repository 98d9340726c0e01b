#include "flasher/flasher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "flasher/probe_scan.h"
#include "image/hex_check.h"
#include "image/image_file.h"
#include "platform/write_guard.h"

static bool same_file(const file_identity& one, const file_identity& other)
{
    return one.volume == other.volume && one.index == other.index;
}

// Room for the probe's answer, set aside before the flasher writes it: a
// flasher that can't write its answer can't say it either.
constexpr unsigned long long probe_answer_room = 64 * 1024;

static bool room_for_probe_answer(FILE* file)
{
    if (reserve_file_room(file, probe_answer_room))
        return true;
    printf("cannot write %s: %s; the flasher could not have answered. Please make room on "
           "this disk and run the update again.\n",
           probe_file, strerror(errno));
    return false;
}

// The probe's output file is created here, empty, before the flasher runs:
// whatever stood under its name (a stale answer, a link) is gone, and the
// flasher's output goes into this very file, which is checked afterwards.
// no_room tells a full disk from the other failures.
static bool create_probe_file(file_identity& created, bool& no_room)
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
    no_room = known && !room_for_probe_answer(file);
    fclose(file);
    if (!known)
        printf("cannot examine %s: %s\n", probe_file, strerror(error));
    return known && !no_room;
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

static void report_unstarted_flasher(const command_outcome& outcome)
{
    if (outcome.started)
        return;
    char why[600];
    describe_start_failure(outcome, why, sizeof why);
    printf("fw_update could not be started (%s)\n", why);
}

static const char* const probe_command[] = {"fw_update", "-ver", nullptr};
static const char* const flash_command[] = {"fw_update", "-ix", image_file, nullptr};

bool probe_bootloader()
{
    file_identity created{};
    bool done = false;
    bool no_room = false;
    if (create_probe_file(created, no_room)) {
        // "fw_update -ver > fw_version"; its status is not read.
        command_outcome outcome = run_command(probe_command, probe_file);
        act_on_held_signals();
        report_unstarted_flasher(outcome);
        done = probe_file_has_done(created);
        if (!remove_own_file(probe_file))
            printf("cannot remove %s: %s\n", probe_file, strerror(errno));
    } else if (no_room) {
        remove_own_file(probe_file);
        return false;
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

// The file under the image's name as it stands: which file, its stamps, and
// a digest of its content, all taken through one opening of it.
struct image_fingerprint {
    file_identity identity;
    unsigned long long digest;
};

static bool take_fingerprint(image_fingerprint& fingerprint)
{
    FILE* file = open_binary_file(image_file);
    if (!file)
        return false;
    bool known = identify_open_file(file, fingerprint.identity);
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    static char block[64 * 1024];
    for (size_t got; known && (got = fread(block, 1, sizeof block, file)) > 0;)
        XXH3_64bits_update(&state, block, got);
    known = known && !ferror(file);
    int error = errno;
    fclose(file);
    errno = error;
    fingerprint.digest = XXH3_64bits_digest(&state);
    return known;
}

static bool same_stamps(const file_identity& one, const file_identity& other)
{
    return same_file(one, other) && one.size == other.size &&
           one.modified_ns == other.modified_ns && one.changed_ns == other.changed_ns;
}

// Only the file that was written and checked may reach the flasher: the very
// file, not written to since.
static bool image_is_the_checked_file(const stored_image& written)
{
    file_identity named{};
    if (!identify_named_file(image_file, named)) {
        printf("%s is gone or no longer a plain file (%s); nothing was flashed\n", image_file,
               strerror(errno));
        return false;
    }
    if (!same_stamps(named, written.file)) {
        printf("%s was replaced or changed after its check; nothing was flashed\n", image_file);
        return false;
    }
    return true;
}

// What the flasher was handed is known only if the file under the name is
// still the checked one, bytes and all, when it has ended.
static const char* image_change_while_flashing(const stored_image& written)
{
    image_fingerprint after{};
    if (!take_fingerprint(after))
        return "was removed while fw_update ran";
    if (!same_stamps(after.identity, written.file) || after.digest != written.digest)
        return "was replaced or changed while fw_update ran";
    return nullptr;
}

static flash_outcome report_flasher_run(const command_outcome& outcome,
                                        const stored_image& written, bool unwritten)
{
    char how[600];
    if (!outcome.started) {
        describe_start_failure(outcome, how, sizeof how);
        printf("The firmware update FAILED: fw_update could not be started (%s). The Vellor "
               "stays in bootloader mode; please run the update again!\n",
               how);
        return flash_outcome::flash_failed;
    }
    const char* change = image_change_while_flashing(written);
    if (!change && !unwritten)
        change = "was replaced or changed while fw_update ran";
    if (change) {
        printf("The firmware update FAILED: %s %s, so what it wrote may not be the checked "
               "image. The Vellor stays in bootloader mode; please run the update again!\n",
               image_file, change);
        return flash_outcome::flash_failed;
    }
    if (command_succeeded(outcome)) {
        printf("The firmware update succeeded: fw_update has written the checked image.\n");
        return flash_outcome::flashed;
    }
    describe_command_status(outcome, how, sizeof how);
    printf("The firmware update FAILED: fw_update ended with %s. The Vellor stays in bootloader "
           "mode; please run the update again!\n",
           how);
    return flash_outcome::flash_failed;
}

// Nobody may write the image while the flasher reads it: a file someone
// holds open for writing is not handed to the flasher at all.
static bool image_kept_from_writers(const stored_image& written, bool& changed)
{
    file_identity held{};
    changed = false;
    if (!keep_writers_out(image_file, held)) {
        if (errno == EAGAIN)
            printf("The firmware update FAILED: %s is open for writing in another program and "
                   "could have been changed while fw_update ran, so fw_update was not started. "
                   "The Vellor stays in bootloader mode; please run the update again!\n",
                   image_file);
        else
            printf("The firmware update FAILED: %s can't be kept from being changed while "
                   "fw_update ran (%s), so fw_update was not started. The Vellor stays in "
                   "bootloader mode; please run the update again!\n",
                   image_file, strerror(errno));
        return false;
    }
    if (!same_stamps(held, written.file)) {
        let_writers_in();
        printf("%s was replaced or changed after its check; nothing was flashed\n", image_file);
        changed = true;
        return false;
    }
    return true;
}

static flash_outcome flash_checked_image(const stored_image& written)
{
    bool changed = false;
    if (!image_kept_from_writers(written, changed))
        return changed ? flash_outcome::not_flashed : flash_outcome::flash_failed;
    // "fw_update -ix vellor_n.hex"
    command_outcome outcome = run_command(flash_command, nullptr);
    bool unwritten = writers_stayed_out();
    let_writers_in();
    flash_outcome verdict = report_flasher_run(outcome, written, unwritten);
    // A signal held meanwhile ends the run after the verdict: a flashed
    // adapter has left its bootloader and needs no way on.
    if (verdict == flash_outcome::flashed)
        set_interrupt_farewell(nullptr);
    act_on_held_signals();
    return verdict;
}

flash_outcome flash_downloaded_image(bool image_came, const hex_check_result& check,
                                     const stored_image& written)
{
    flash_outcome outcome = flash_outcome::not_flashed;
    if (image_came && image_is_intact(check) && image_is_the_checked_file(written))
        outcome = flash_checked_image(written);
    remove_own_file(image_file);
    return outcome;
}
