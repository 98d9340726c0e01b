// The server's host name looked up through a hosts file of the test's own:
// nss_wrapper, preloaded, answers the program's name lookups from it, so these
// runs need neither root nor a mount namespace. The program is built for the
// server host "localhost" (the default of VELLOR_SERVER_HOST).
#include "update_run_fixture.h"

#include <memory>
#include <stdexcept>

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
              typed_dialogue + stand_in_flashing);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(read_file(flashed_image()), image);
}

// The host's addresses are looked up for IPv4 and IPv6 alike, and tried in
// order, whatever their family: IPv6 alone, and IPv6 after an IPv4 address
// that refuses.
TEST_F(host_lookup_test, reaches_the_host_over_ipv6)
{
    for (const char* hosts : {"::1 localhost\n", "127.0.0.2 localhost\n::1 localhost\n"}) {
        std::unique_ptr<update_peer> peer;
        try {
            peer = std::make_unique<update_peer>(peer_script{{image}}, "::1");
        } catch (const std::runtime_error&) {
            GTEST_SKIP() << "this system has no IPv6 loopback address ::1";
        }
        program_result result = run_with_hosts(*peer, hosts);
        EXPECT_EQ(result.output,
                  typed_dialogue + stand_in_flashing)
            << hosts;
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(read_file(flashed_image()), image);
        peer->stop();
        EXPECT_EQ(peer->connections(), 1);
        EXPECT_EQ(requested_record(*peer), " 06123456");
    }
}

TEST_F(host_lookup_test, reports_a_host_it_cannot_reach)
{
    update_peer peer({{image}}, "127.0.0.1");
    program_result result = run_with_hosts(peer, "127.0.0.2 localhost\n127.0.0.3 localhost\n");
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt +
                                 connect_failure("111", peer.port(), "Connection refused"));
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(peer.connections(), 0);
}

// nss_wrapper hands a name that its hosts file lacks on to the system's
// resolver, which knows "localhost". Here the program runs in a mount
// namespace of its own, whose hosts file lacks the name and whose resolver
// asks nothing but that file.
TEST_F(host_lookup_test, reports_a_host_it_cannot_find)
{
    program_call probe;
    probe.arguments = {"/usr/bin/unshare", "--mount", "/bin/true"};
    if (geteuid() != 0 || run_program(probe).exit_code() != 0)
        GTEST_SKIP() << "needs root and the right to make a mount namespace, for a hosts file "
                        "of its own";
    write_file(scratch_.file("hosts"), "127.0.0.1 elsewhere\n::1 elsewhere\n");
    write_file(scratch_.file("nsswitch.conf"), "hosts: files\n");
    update_peer peer({{image}}, "127.0.0.1");
    program_call call = call_for(peer, "y\n6123456\ny\n");
    std::vector<std::string> isolated = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/nsswitch.conf && "
        "shift && exec \"$@\"",
        scratch_.file("hosts"), scratch_.file("nsswitch.conf")};
    call.arguments.insert(call.arguments.begin(), isolated.begin(), isolated.end());
    program_result result = run_program(call);
    EXPECT_EQ(result.output,
              banner + bootloader_prompt + serial_prompt + "host not found : localhost\n")
        << result.errors;
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(peer.connections(), 0);
}
