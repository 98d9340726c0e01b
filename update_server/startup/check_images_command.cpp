/*
 * Prints each refused file with its problem, then each ignored name, then the folder's summary.
 * The exit status is 0 only when nothing was refused and the folder raised no error; ignored names
 * don't count.
 */
#include "startup/check_images_command.hpp"

#include <cstdio>

#include "images/image_folder_check.hpp"

int check_images_command(const std::string& folder, long long max_image_size)
{
    image_folder_report report = check_image_folder(folder, max_image_size);
    for (const image_file_verdict& verdict : report.refused)
        printf("%s/%s: %s\n", folder.c_str(), verdict.name.c_str(), verdict.problem.c_str());
    for (const image_file_verdict& verdict : report.ignored)
        printf("%s/%s: ignored: %s\n", folder.c_str(), verdict.name.c_str(),
               verdict.problem.c_str());
    printf("%s: %s\n", folder.c_str(), summary_of(report).c_str());
    return report.refused.empty() && report.folder_error.empty() ? 0 : 1;
}
