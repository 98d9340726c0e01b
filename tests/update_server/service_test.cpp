// The server as a service: a reload hands the listening sockets to a new
// server while the old one finishes its downloads; options are checked before
// they take effect; --bind and --port never move a server that systemd gives
// its sockets; the start's word on the descriptor limit.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex_image.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"
#include "wait_until.h"

namespace {

class service_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_images_ = scratch_.file("old");
        new_images_ = scratch_.file("new");
        runtime_ = scratch_.file("run");
        for (const std::string& folder : {old_images_, new_images_, runtime_})
            mkdir(folder.c_str(), 0755);
        write_file(old_images_ + "/07000001.hex", large_image_);
        write_file(old_images_ + "/06123456.hex", make_hex_image(3));
        write_file(new_images_ + "/06123456.hex", new_image_);
    }
    program_result run_server_command(const std::vector<std::string>& options,
                                      std::vector<std::string> environment = {})
    {
        program_call call;
        call.arguments = {VELLOR_SERVER_BINARY};
        call.arguments.insert(call.arguments.end(), options.begin(), options.end());
        call.directory = scratch_.path;
        call.environment = std::move(environment);
        return run_program(call);
    }
    // A listening socket on a free loopback port, as a socket unit makes it.
    int listening_socket(int& port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd, 64);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return fd;
    }
    // The server as systemd starts it with a socket (descriptor 3, LISTEN_*),
    // its standard error into `log`; the wait status once it has ended.
    pid_t start_with_socket(int listener, const std::vector<std::string>& options,
                            const std::string& log, const std::vector<std::string>& names = {})
    {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(listener, 3);
            int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log_fd, 2);
            std::vector<std::string> arguments = {VELLOR_SERVER_BINARY, "--images", old_images_};
            arguments.insert(arguments.end(), options.begin(), options.end());
            std::vector<std::string> settings = {"LISTEN_FDS=1",
                                                 "LISTEN_PID=" + std::to_string(getpid())};
            settings.insert(settings.end(), names.begin(), names.end());
            exec_program(arguments, settings);
        }
        return pid;
    }
    scratch_directory scratch_;
    std::string old_images_, new_images_, runtime_;
    const std::string large_image_ = make_hex_image(200000);  // about 9 MiB
    const std::string new_image_ = make_hex_image(5);
};

}  // namespace

// systemctl reload: the options the reload names take over at once (here a
// new images folder); the download under way finishes whole on the old
// server, which then ends; the PID systemd knows serves on.
TEST_F(service_test, reload_hands_the_sockets_to_a_new_server_while_downloads_finish)
{
    server_process server(VELLOR_SERVER_BINARY, old_images_, {"--settle-time", "10"},
                          {"RUNTIME_DIRECTORY=" + runtime_});
    ASSERT_TRUE(server.wait_for_log("files: 2 served")) << server.log();
    EXPECT_NE(fetch_image(server.port(), {update_request_for(" 06123456")}).reply, new_image_);
    int slow = connect_small_window(server.port(), 4096);
    std::string request = update_request_for(" 07000001");
    send(slow, request.data(), request.size(), MSG_NOSIGNAL);
    char first;
    ASSERT_EQ(recv(slow, &first, 1, MSG_PEEK), 1);

    program_result reload = run_server_command(
        {"--images", new_images_, "--bind", "127.0.0.1", "--port", "0", "--settle-time", "10",
         "--reload", std::to_string(server.pid())},
        {"RUNTIME_DIRECTORY=" + runtime_});
    ASSERT_EQ(reload.exit_code(), 0) << reload.output << reload.errors;
    // The reload is taken: every connection from now on is the new server's.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 06123456")}).reply, new_image_)
            << server.log();
    EXPECT_TRUE(server.running());

    std::string reply;
    EXPECT_TRUE(read_to_end(slow, reply, 0, 16384));
    close(slow);
    EXPECT_TRUE(reply == large_image_) << reply.size() << " bytes";
    EXPECT_TRUE(server.wait_for_log("stopped")) << server.log();
    EXPECT_NE(server.log().find("reloading: the new server listens; "), std::string::npos)
        << server.log();
    int status = server.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A bad options file: the reload refuses, says why, and the server running
// goes on with its own options.
TEST_F(service_test, reload_with_bad_options_leaves_the_running_server_serving)
{
    server_process server(VELLOR_SERVER_BINARY, old_images_, {"--settle-time", "10"},
                          {"RUNTIME_DIRECTORY=" + runtime_});
    ASSERT_TRUE(server.wait_for_log("files: 2 served")) << server.log();
    const struct {
        std::vector<std::string> options;
        const char* named;
    } cases[] = {
        {{"--images", new_images_, "--max-conections", "5"}, "--max-conections"},
        {{"--images", new_images_, "--max-connections", "0"}, "--max-connections"},
        {{"--images", scratch_.file("missing")}, "--images"},
        {{"--images", new_images_, "--metrics-listen", "127.0.0.1"}, "--metrics-listen"},
        {{"--images", new_images_, "--port", "8888", "--check-options=socket-unit"},
         "systemctl restart vellor-update-server.socket"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--reload", std::to_string(server.pid())});
        program_result reload = run_server_command(options, {"RUNTIME_DIRECTORY=" + runtime_});
        EXPECT_NE(reload.exit_code(), 0) << c.named;
        EXPECT_NE((reload.output + reload.errors).find(c.named), std::string::npos)
            << reload.output << reload.errors;
        EXPECT_FALSE(file_exists(runtime_ + "/reload-command")) << c.named;
    }
    EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 07000001")}).reply, large_image_);
    EXPECT_EQ(server.log().find("reloading"), std::string::npos) << server.log();
    EXPECT_TRUE(server.running());
}

// --check-options reads the options as a start would, without starting.
TEST_F(service_test, check_options_names_what_would_keep_the_server_from_starting)
{
    const struct {
        std::vector<std::string> options;
        int status;  // -1: any but 0
        const char* said;
    } cases[] = {
        {{"--images", old_images_}, 0, "options OK"},
        {{"--images", old_images_, "--check-options=socket-unit"}, 0, "options OK"},
        {{"--images", old_images_, "--metrics-listen", "[::1]:9888"}, 0, "options OK"},
        {{"--images", scratch_.file("missing")}, 1, "--images"},
        {{"--images", old_images_, "--metrics-listen", "::1:9888"}, 1, "--metrics-listen"},
        {{"--images", old_images_, "--bind", "127.0.0.1", "--check-options=socket-unit"}, 1,
         "ListenStream="},
        {{"--images", old_images_, "--port", "888", "--check-options=socket-unit"}, 1,
         "systemctl edit vellor-update-server.socket"},
        {{"--images", old_images_, "--idle-timout", "5"}, -1, "--idle-timout"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c.options;
        if (std::find(options.begin(), options.end(), "--check-options=socket-unit") ==
            options.end())
            options.push_back("--check-options");
        program_result result = run_server_command(options);
        if (c.status < 0)
            EXPECT_NE(result.exit_code(), 0) << c.said;
        else
            EXPECT_EQ(result.exit_code(), c.status) << c.said << ": " << result.output << result.errors;
        EXPECT_NE((result.output + result.errors).find(c.said), std::string::npos)
            << result.output << result.errors;
    }
}

// Under systemd's sockets the socket unit decides where the server listens:
// --bind or --port given besides make it refuse to start, naming the way to
// move them into the socket unit, and it listens nowhere.
TEST_F(service_test, bind_or_port_beside_the_sockets_systemd_passes_refuse_the_start)
{
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> names;
        const char* said;
    } cases[] = {
        {{"--bind", "127.0.0.1"}, {}, "systemctl edit vellor-update-server.socket"},
        {{"--port", "8888"}, {}, "ListenStream="},
        {{"--bind", "0.0.0.0", "--port", "888"},
         {"LISTEN_FDNAMES=vellor-update-server-lan.socket"},
         "systemctl restart vellor-update-server-lan.socket"},
    };
    for (const auto& c : cases) {
        int port = 0;
        int listener = listening_socket(port);
        std::string log = scratch_.file("refused-" + std::to_string(&c - cases) + ".log");
        pid_t pid = start_with_socket(listener, c.options, log, c.names);
        close(listener);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(read_file(log).find(c.said), std::string::npos) << read_file(log);
        EXPECT_NE(read_file(log).find("127.0.0.1:" + std::to_string(port)), std::string::npos)
            << read_file(log);
        EXPECT_EQ(read_file(log).find("listening on"), std::string::npos) << read_file(log);
    }
}

// A package upgrade from the template's socket units to instances that bind
// their own ports: the reload hands the socket unit's socket to a server run
// with --bind and --port naming that very address, which serves on it.
TEST_F(service_test, reload_to_bind_and_port_naming_the_socket_systemd_passed_serves_on_it)
{
    int port = 0;
    int listener = listening_socket(port);
    std::string log = scratch_.file("upgraded.log");
    pid_t pid = start_with_socket(listener, {}, log,
                                  {"LISTEN_FDNAMES=vellor-update-server@8881.socket",
                                   "RUNTIME_DIRECTORY=" + runtime_});
    close(listener);
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("files: 2 served") != std::string::npos; }))
        << read_file(log);
    program_result reload = run_server_command(
        {"--images", new_images_, "--bind", "127.0.0.1", "--port", std::to_string(port),
         "--reload", std::to_string(pid)},
        {"RUNTIME_DIRECTORY=" + runtime_});
    ASSERT_EQ(reload.exit_code(), 0) << reload.output << reload.errors;
    EXPECT_TRUE(wait_until([&] {
        return fetch_image(port, {update_request_for(" 06123456")}).reply == new_image_;
    })) << read_file(log);
    EXPECT_EQ(read_file(log).find("--bind and --port are not used"), std::string::npos)
        << read_file(log);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << read_file(log);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A hard descriptor limit set to --max-connections is the operator's choice,
// not a fault to warn of at every start; one below it is.
TEST_F(service_test, warns_of_the_descriptor_limit_only_below_the_connection_cap)
{
    const struct {
        rlim_t limit;
        bool warned;
    } cases[] = {{400, false}, {399, true}};
    for (const auto& c : cases) {
        int port = 0;
        int listener = listening_socket(port);
        std::string log = scratch_.file("limit-" + std::to_string(c.limit) + ".log");
        pid_t pid = fork();
        if (pid == 0) {
            rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_NOFILE, &limit);
            dup2(listener, 3);
            int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log_fd, 2);
            exec_program({VELLOR_SERVER_BINARY, "--images", old_images_, "--max-connections", "400"},
                         {"LISTEN_FDS=1", "LISTEN_PID=" + std::to_string(getpid())});
        }
        close(listener);
        ASSERT_TRUE(wait_until([&] { return read_file(log).find("files: 2 served") != std::string::npos; }))
            << read_file(log);
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(read_file(log).find("descriptor limit") != std::string::npos, c.warned)
            << c.limit << ": " << read_file(log);
    }
}
