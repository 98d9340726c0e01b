// The server's host name looked up through a hosts file of the test's own:
// nss_wrapper, preloaded, answers the program's name lookups from it, so these
// runs need neither root nor a mount namespace. The program is built for the
// server host "localhost" (the default of VELLOR_SERVER_HOST).
#include "update_run_fixture.h"

class host_lookup_test : public update_run_test {
protected:
    program_result run_with_hosts(update_peer& peer, const std::string& hosts)
    {
        write_file(scratch_.file("hosts"), hosts);
        write_file(adapter_state(), "bootloader\n");
        program_call call = call_for(peer, "y\n6123456\ny\n");
        call.environment.push_back(std::string("LD_PRELOAD=") + VELLOR_NSS_WRAPPER_LIBRARY);
        call.environment.push_back("NSS_WRAPPER_HOSTS=" + scratch_.file("hosts"));
        // A sanitized build wants its runtime first among the loaded libraries.
        call.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return run_program(call);
    }
};

TEST_F(host_lookup_test, tries_every_address_of_the_host_in_order)
{
    update_peer peer({{image}}, "127.0.0.1");
    program_result result =
        run_with_hosts(peer, "127.0.0.2 localhost\n127.0.0.3 localhost\n127.0.0.1 localhost\n");
    EXPECT_EQ(result.output,
              banner + bootloader_prompt + serial_prompt + confirm_prompt + stand_in_flashing);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(read_file(flashed_image()), image);
}

TEST_F(host_lookup_test, reports_a_host_it_cannot_find_or_reach)
{
    update_peer peer({{image}}, "127.0.0.1");
    program_result result = run_with_hosts(peer, "127.0.0.1 elsewhere\n");
    EXPECT_EQ(result.output,
              banner + bootloader_prompt + serial_prompt + "host not found : localhost\n");
    EXPECT_EQ(result.exit_code(), 1);

    result = run_with_hosts(peer, "127.0.0.2 localhost\n127.0.0.3 localhost\n");
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + "connect : 111\n");
    EXPECT_EQ(peer.connections(), 0);
}
