// vellor_update_server: the reference update server for vellor_update.
#include <CLI/CLI.hpp>

#include "startup/check_images_command.hpp"
#include "startup/options_check.hpp"
#include "startup/reload_command.hpp"
#include "startup/serving.hpp"
#include "update_server.hpp"

namespace {

// This is the text CLI11 prints above the option list for --help. It is the operator's account of
// admission, rate limits, image checks and signals, so it has to follow those parts of the server
// when they change.
const char* description =
    "Reference update server for vellor_update: answers each 18-byte request with the image "
    "IMAGES/<serial number>.hex, or closes the connection without a word when it has none.\n\n"
    "Admission: each client address (an IPv6 client: its /64) may hold at most "
    "--max-per-address connections, and at most --max-downloads-per-address of them "
    "downloading; more are refused with a reset. Clients are also counted by network (IPv4 "
    "/24, IPv6 /48). When --max-connections are open, a new connection makes room by closing, "
    "in this order: one whose reply is complete and only waits for its client's close; the "
    "oldest idle connection (no request yet) of the network holding the most idle ones, when "
    "that is more than one, from its address holding the most idle ones; a connection of the "
    "network holding the most connections, when it holds more than the new one's will (its "
    "address holding the most gives up its oldest idle one, else its newest download); the "
    "connection that has waited longest without a request, from a network holding at least as "
    "many as the new one's will. Otherwise the new one is refused. An owner who takes a while "
    "at vellor_update's prompt thus keeps the connection through a churn of idle ones from one "
    "network, a new address each time, and slow downloads from a few networks can't hold "
    "every slot. A download whose client received (acknowledged) less than "
    "--min-rate bytes a second over a --rate-window and on average since its first byte, or "
    "that takes longer than --max-download-time, is cut with a reset, so that requesters who "
    "never read can't hold every slot.\n\n"
    "Requests for serial numbers with no image are limited per network (IPv4 /24, IPv6 /48) "
    "to --unknown-rate a second, --unknown-burst at once, and per client address (IPv6: its "
    "/64) to --unknown-rate-per-address a second, --unknown-burst-per-address at once: beyond "
    "either every request from that address or network is reset, whether its image exists or "
    "not, so that walking the serial space learns nothing and goes no faster. An address "
    "walking alone is held to its own rate and leaves its network's to its neighbours; the "
    "refusals are logged once a second, a line an address or network.\n\n"
    "Images are served only when they are regular files with a single link, inside IMAGES "
    "(symbolic links may point within it, not out of it, nor onto another mount, a bind mount "
    "included), of intact Intel HEX and at most --max-image-size bytes. Each version is checked "
    "once, when it appears (at start, and as the folder changes), and sent straight from its "
    "file: a download in progress finishes with the version it started with when the file is "
    "renamed over, changed in mode or removed, and is reset when the file is written into in "
    "place; replace images by rename. A request that comes before its image's check waits for "
    "it.\n\n"
    "Signals: SIGTERM or SIGINT stop accepting and let downloads finish within "
    "--drain-timeout; a second one cuts them at once. SIGHUP reloads: a new server (the "
    "program file installed now, with the options --reload left, else the same ones) takes "
    "over the listening sockets at once, while this one finishes the connections it has "
    "within --drain-timeout. SIGUSR1 and SIGUSR2 are logged and otherwise ignored. A download "
    "that is cut always ends with a reset.\n\n"
    "Socket activation: when systemd passes listening sockets (LISTEN_FDS), the server serves "
    "them, and connections made while it restarts wait for it; --bind or --port given then "
    "is refused, since the socket unit decides where it listens.";

// The command line without the options that only this run acts on.
std::vector<std::string> server_arguments(int argc, char** argv)
{
    // The result keeps argv[0] and every other argument in order, dropping only --reload with its
    // PID and --check-options. The server that a reload starts thus runs the same options instead
    // of checking and exiting or reloading again. For example, {server, --images, /srv/img,
    // --reload, 4242} gives {server, --images, /srv/img}.
    std::vector<std::string> kept;
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        // When --reload is a word of its own, its PID is the next argument, which ++i skips as
        // well; when --reload is last, i passes argc and the loop ends.
        if (argument == "--reload") {
            ++i;
            continue;
        }
        // rfind(prefix, 0) == 0 is a prefix test: it catches --reload=PID, and --check-options
        // either bare or as --check-options=socket-unit.
        if (argument.rfind("--reload=", 0) == 0 || argument.rfind("--check-options", 0) == 0)
            continue;
        kept.push_back(argument);
    }
    return kept;
}

}  // namespace

// Parses the command line, then runs one of three modes: the options check (alone or ahead of a
// reload), the images check, or the server itself; the chosen mode's status is the exit status.
int main(int argc, char** argv)
{
    // Its fields start at the server's defaults; capture_default_str below shows them in --help,
    // and each option overwrites its field only when given.
    server_settings settings;
    CLI::App app{description};
    // An option given again replaces the one before: the systemd units put
    // the options file's after their own.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Each range below is checked as the value is parsed; a value out of range is a ParseError,
    // handled at the parse below like an unknown option.
    app.add_option("--port", settings.port, "TCP port to listen on (0 picks a free one)")
        ->capture_default_str()
        ->check(CLI::Range(0u, 65535u));
    app.add_option("--bind", settings.bind_host,
                   "address or host name to listen on: every address it resolves to (localhost: "
                   "127.0.0.1 and ::1), all on the one port, or the server refuses to start; the "
                   "default :: takes IPv6 and IPv4 alike (IPv4 clients logged and counted as "
                   "IPv4)")
        ->capture_default_str();
    app.add_option("--images", settings.images_directory,
                   "folder of the images, one <8-character serial number>.hex each; it must "
                   "exist and be readable")
        ->capture_default_str();
    app.add_option("--idle-timeout", settings.idle_timeout_seconds,
                   "seconds a connection may stay silent (waiting for its request, or not "
                   "taking its reply) before it is closed; 1 to 86400")
        ->capture_default_str()
        ->check(CLI::Range(1u, 86400u));
    app.add_option("--max-connections", settings.max_connections,
                   "connections open at once; at this cap an idle one is closed to make room "
                   "(see Admission); 1 to 1000000")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1000000u));
    app.add_option("--max-per-address", settings.max_per_address,
                   "connections one client address (IPv6: one /64) may hold; more are refused; "
                   "0 for no cap (behind a balancer that caps them); 0 to 1000000")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1000000u));
    app.add_option("--max-downloads-per-address", settings.max_downloads_per_address,
                   "downloads one client address (IPv6: one /64) may have under way at once; "
                   "a request beyond them is refused with a reset; 0 for no cap (behind a "
                   "balancer); 0 to 1000000")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1000000u));
    // 1u << 30 is 1073741824, the top of the range the help text states.
    app.add_option("--min-rate", settings.min_rate,
                   "bytes a second a download's client must receive (what it acknowledged), "
                   "judged at the end of each --rate-window: one that received less over the "
                   "window and on average since its first byte is cut with a reset; 0 for no "
                   "minimum; 0 to 1073741824")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1u << 30));
    app.add_option("--rate-window", settings.rate_window_seconds,
                   "seconds over which --min-rate is judged; 1 to 3600")
        ->capture_default_str()
        ->check(CLI::Range(1u, 3600u));
    app.add_option("--max-download-time", settings.max_download_seconds,
                   "seconds a download may take from its first byte, as vellor_update itself "
                   "allows; a longer one is cut with a reset; 0 for no limit; 0 to 86400")
        ->capture_default_str()
        ->check(CLI::Range(0u, 86400u));
    // 1LL << 40 (1099511627776) is shifted as long long, since an int could not hold it; the help
    // text states the same bound.
    app.add_option("--max-image-size", settings.max_image_size,
                   "largest image served, in bytes; larger files count as no image; 1 to "
                   "1099511627776")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 1LL << 40));
    app.add_option("--settle-time", settings.image_settle_milliseconds,
                   "milliseconds an image file must have stayed unchanged before it is checked "
                   "and served (a write in progress is never judged); no shorter than the file "
                   "system's timestamp granularity; 10 to 60000")
        ->capture_default_str()
        ->check(CLI::Range(10u, 60000u));
    // No default is shown; the help's own wording gives it.
    app.add_option("--verdict-cache", settings.verdict_cache,
                   "file in which the images' verdicts are kept across restarts, so that a "
                   "start reads only the images changed since (the folder holding it must be "
                   "writable); a missing, damaged or foreign file is ignored with a warning; "
                   "default none");
    // Not a field of settings: whether it was given decides what serve receives, a pointer to its
    // text or null (see the call at the end).
    std::string cache_size;
    CLI::Option* cache_option =
        app.add_option("--cache-size", cache_size,
                       "no longer used (images are sent straight from their files, no copies "
                       "are kept); accepted so that older option files still start, with a "
                       "notice in the log");
    app.add_option("--unknown-rate", settings.unknown_rate,
                   "requests a second that one network (IPv4 /24, IPv6 /48) may make for serial "
                   "numbers with no image, beyond --unknown-burst at once; while it is over, "
                   "every request from that network is reset; 0 for no limit; 0 to 1000000")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1000000u));
    app.add_option("--unknown-burst", settings.unknown_burst,
                   "requests for serial numbers with no image that one network may make at once "
                   "before --unknown-rate holds; 1 to 1000000")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1000000u));
    // The help asks for this rate to be below --unknown-rate, and the per-address burst to be
    // below --unknown-burst; the checks here hold each one only to its own range.
    app.add_option("--unknown-rate-per-address", settings.unknown_rate_per_address,
                   "requests a second that one client address (IPv6: one /64) may make for "
                   "serial numbers with no image, beyond --unknown-burst-per-address at once; "
                   "while it is over, every request from that address is reset; below "
                   "--unknown-rate, so that one address leaves its network the rest; 0 for no "
                   "limit; 0 to 1000000")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1000000u));
    app.add_option("--unknown-burst-per-address", settings.unknown_burst_per_address,
                   "requests for serial numbers with no image that one client address may make "
                   "at once before --unknown-rate-per-address holds; below --unknown-burst; 1 to "
                   "1000000")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1000000u));
    app.add_option("--drain-timeout", settings.drain_timeout_seconds,
                   "seconds that downloads in progress may take to finish after SIGTERM; 0 to "
                   "3600")
        ->capture_default_str()
        ->check(CLI::Range(0u, 3600u));
    // Hidden: for tests, which run the time-outs in milliseconds.
    app.add_option("--time-unit-ms", settings.time_unit_ms,
                   "milliseconds a second of --idle-timeout, --rate-window, "
                   "--max-download-time, --drain-timeout and the metrics requests' time-outs "
                   "lasts, and between the sweeps that end them; 10 to 1000")
        ->check(CLI::Range(10u, 1000u))
        ->group("");
    std::vector<std::string> proxy_from;
    // TakeAll overrides the TakeLast default set above, so every --proxy-from given adds its
    // ranges instead of the last one replacing the rest.
    app.add_option("--proxy-from", proxy_from,
                   "addresses or ranges (192.0.2.0/24, 2001:db8::/32) of load balancers whose "
                   "connections start with a PROXY header (version 2 or 1) naming the client; "
                   "the client is then the one logged and capped. From any other address such "
                   "a header is a malformed request")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->each([&settings](const std::string& text) {
            // Each text is parsed as it arrives and appended to settings.proxy_from. One that is
            // neither an address nor a range throws a ValidationError, which the parse below
            // handles as a bad option.
            address_range range;
            if (!parse_address_range(text, range))
                throw CLI::ValidationError("--proxy-from", text + " is no address or range");
            settings.proxy_from.push_back(range);
        });
    // Stays empty when --metrics-listen is not given, which the help calls off; it is passed as
    // text both to the options check and to serve.
    std::string metrics_listen;
    app.add_option("--metrics-listen", metrics_listen,
                   "HOST:PORT ([IPv6]:PORT) to serve the metrics on for Prometheus "
                   "(GET /metrics), e.g. 127.0.0.1:9888; off when not given");
    // expected(0, 1) lets --check-images stand without a folder; check_folder then stays empty,
    // and the --images folder is checked instead (see the call below).
    std::string check_folder;
    CLI::Option* check_option =
        app.add_option("--check-images", check_folder,
                       "check every file of DIR (default: --images) as the server would when "
                       "asked for it, list those that would not be served and why, and exit; "
                       "exit status 1 when any would not be served")
            ->expected(0, 1);
    // A bare --check-options leaves this empty, which IsMember allows along with socket-unit; any
    // other value is a parse error.
    std::string check_options_mode;
    CLI::Option* check_options_option =
        app.add_option("--check-options", check_options_mode,
                       "check the options as the server would start with them (the images "
                       "folder, --bind, --metrics-listen), print \"options OK\" or what stands "
                       "in the way, and exit 0 or 1; =socket-unit checks them as the systemd "
                       "units use them, where the socket unit, not --bind or --port, decides "
                       "where the server listens")
            ->expected(0, 1)
            ->check(CLI::IsMember({"", "socket-unit"}));
    // PositiveNumber rejects 0 and negatives, so a given PID is at least 1; 0 only means absent,
    // and *reload_option, not the value, tells whether it was given.
    int reload_pid = 0;
    CLI::Option* reload_option =
        app.add_option("--reload", reload_pid,
                       "check the options as --check-options does, then hand them to the "
                       "server PID, which a new server running them replaces (the units' "
                       "ExecReload); exit status 1, and the server PID goes on, when they are "
                       "bad")
            ->check(CLI::PositiveNumber);
    // --version prints this and ends the parse with a CLI11 ParseError of exit code 0, which the
    // handler below passes to app.exit.
    app.set_version_flag("--version", std::string("vellor_update_server ") + VELLOR_VERSION,
                         "print the version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A bad option in the units' options file is a failed start.
        if (error.get_exit_code() == 0 || !standard_error_is_journal())
            return app.exit(error);
        log_failure_before_start(std::string("vellor_update_server: ") + error.what());
        return error.get_exit_code();
    }
    // given counts --bind and --port together, so either one alone is enough; the second field is
    // true only for --check-options=socket-unit.
    listen_options listening{app.count("--bind") + app.count("--port") > 0,
                             check_options_mode == "socket-unit"};
    // --reload runs the same check first: a nonzero status returns before reload_command, so the
    // running server is not handed options that failed it. --check-options alone returns its
    // status.
    if (*check_options_option || *reload_option) {
        int status = check_options_command(settings, metrics_listen, listening);
        if (status != 0 || !*reload_option)
            return status;
        // Reached only with --reload and a passing check; the reload's own status becomes this
        // process's exit status.
        return reload_command(reload_pid, server_arguments(argc, argv));
    }
    // Reached only when neither --check-options nor --reload was given. An empty folder argument
    // falls back to --images, and the size limit is the server's own, so the verdicts match what
    // it would serve.
    if (*check_option)
        return check_images_command(
            check_folder.empty() ? settings.images_directory : check_folder,
            settings.max_image_size);
    // --cache-size reaches serve only as a pointer to its text when given, null otherwise.
    // server_arguments supplies the command line that a SIGHUP reload starts the new server with,
    // and listening.given tells whether --bind or --port was set.
    return serve(settings, {metrics_listen, *cache_option ? &cache_size : nullptr, VELLOR_VERSION,
                            server_arguments(argc, argv), listening.given});
}
