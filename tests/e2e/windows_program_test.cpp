// What only the Windows program shows, under wine: its USB layer over
// libusb-1.0 finding no bus there, and the zip the owner gets.
#include <cstdlib>

#include "update_run_fixture.h"

class windows_program_test : public update_run_test {};

// Wine has no USB devices: the traces end at an empty bus list and the owner
// is asked instead.
TEST_F(windows_program_test, finds_no_bus_under_wine_and_asks_the_owner)
{
    update_peer peer({{image}});
    program_result result = run(peer, "n\n", {"-d"});
    EXPECT_EQ(result.output, banner +
                                 "usb_init OK\nusb_find_busses OK 0\nusb_find_devices OK 0\n"
                                 "bus address 0\n" +
                                 bootloader_prompt + "Please push the reset switch!\n");
    EXPECT_EQ(result.exit_code(), 1);
}

TEST_F(windows_program_test, zip_holds_the_program_its_readme_and_the_driver_file)
{
    std::string program = VELLOR_WINDOWS_PROGRAM;
    std::string zip = program.substr(0, program.rfind('/')) + "/vellor_update-windows.zip";
    std::string listing = scratch_.file("listing");
    ASSERT_EQ(system(("unzip -Z1 '" + zip + "' > '" + listing + "'").c_str()), 0);
    EXPECT_EQ(read_file(listing),
              "vellor_update/\nvellor_update/vellor-adapter-winusb.inf\nvellor_update/README.txt\n"
              "vellor_update/vellor_update.exe\n");
}
