#include "run/update_run.h"

#include <cstdio>

#include "identity/serial_record.h"
#include "server/server_link.h"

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

int update_run(const run_options& options)
{
    answer_fields answers{};
    if (!run_identity_dialogue(answers))
        return run_ended;
    SOCKET link;
    if (!connect_update_server(options.server_port, link))
        return run_ended;
    if (!owner_confirms_update(answers.yes_no))
        return end_with_link_released(link);
    download_outcome outcome = download_image(link, answers.serial);
    return outcome == download_outcome::image_received ? run_flashed : run_ended;
}
