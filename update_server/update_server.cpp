/*
 * Accepts, admits, sweeps and stops the update server on one asio io_context. The constructor
 * opens the images folder and builds the listeners, the admission policy, the unknown-serial limit
 * and the image store. It then arms an accept wait on every acceptor and starts the sweep timer.
 * Each accepted descriptor goes through admit(), which takes a refusal or a slot from
 * admission_policy, records the session in by_slot_ and starts it; session_ended clears that
 * entry. drain, finish_after_hand_over and stop_now share the draining_, handed_over_ and stopped_
 * flags to wind the loop down.
 */
#include "update_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/connection_reset.hpp"
#include "net/listener.hpp"
#include "observe/seconds_text.hpp"
#include "session/session.hpp"

using asio::ip::tcp;
using update_server_detail::session;

namespace {

int open_images_folder(const std::string& path)
{
    // O_DIRECTORY makes a plain file fail here. faccessat with AT_EACCESS checks that the
    // effective user may list and enter the folder, so an unreadable folder fails at start rather
    // than at the first request.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || faccessat(fd, ".", R_OK | X_OK, AT_EACCESS) != 0) {
        // errno is read before close(), which could overwrite it.
        std::string why = strerror(errno);
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("--images " + path + ": cannot read the images folder (" + why +
                                 ")");
    }
    return fd;
}

}  // namespace

// timer_ms reads settings_, which is declared second, so it is already set when admission_ and
// session_context_ call it. accept_all and arm_sweep come last because their handlers use every
// member.
update_server::update_server(asio::io_context& io, const server_settings& settings)
    : io_(io), settings_(settings), log_(io), acceptors_(update_server_detail::listen_on(io, settings.bind_host, settings.port, settings.passed_sockets)),
      sweep_timer_(io), drain_timer_(io),
      admission_({settings.max_connections, settings.max_per_address,
                  settings.max_downloads_per_address, timer_ms(settings.idle_timeout_seconds)}),
      unknown_limit_({settings.unknown_rate_per_address, settings.unknown_burst_per_address},
                     {settings.unknown_rate, settings.unknown_burst}),
      images_(io, log_, settings.images_directory, open_images_folder(settings.images_directory),
              settings.max_image_size,
              image_store_tuning{std::chrono::milliseconds(settings.image_settle_milliseconds)},
              settings.verdict_cache),
      started_(std::chrono::steady_clock::now()),
      session_context_{io,
                       admission_,
                       images_,
                       unknown_limit_,
                       {timer_ms(settings.idle_timeout_seconds),
                        {settings.min_rate, timer_ms(settings.rate_window_seconds),
                         timer_ms(settings.max_download_seconds)}},
                       counters_,
                       log_,
                       [this] { return now_ms(); },
                       [this](update_server_detail::slot_id slot) { session_ended(slot); }}
{
    accept_all();
    arm_sweep();
}

std::string update_server::listening() const
{
    // Example: two acceptors on port 888 give "A:888 and B:888", with A and B as address_text
    // writes them.
    std::string names;
    for (const tcp::acceptor& acceptor : acceptors_) {
        tcp::endpoint endpoint = acceptor.local_endpoint();
        names += (names.empty() ? "" : " and ") + update_server_detail::address_text(endpoint) + ":" +
                 std::to_string(endpoint.port());
    }
    return names;
}

void update_server::accept_all()
{
    for (tcp::acceptor& acceptor : acceptors_)
        accept_next(acceptor);
}

void update_server::close_acceptors()
{
    // Errors are dropped because stop_now closes again after a drain or a hand-over has already
    // closed the acceptors.
    asio::error_code ignored;
    for (tcp::acceptor& acceptor : acceptors_)
        acceptor.close(ignored);
}

update_server::~update_server()
{
    // This runs even if stop_now already stopped the store; the log is flushed after it.
    images_.stop();
    log_.flush_at_exit();
}

std::uint64_t update_server::now_ms() const
{
    // Measured on the steady clock from construction, so admission deadlines and sweeps don't move
    // when the wall clock is changed.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started_)
                                          .count());
}

std::uint64_t update_server::timer_ms(unsigned seconds) const
{
    // Example: an idle time-out of 600 with time_unit_ms 1000 gives 600000, and with a test's 10
    // it gives 6000. Widening before the multiply keeps the product from wrapping.
    return static_cast<std::uint64_t>(seconds) * settings_.time_unit_ms;
}

// Takes every waiting connection at once, non-blocking from the start.
void update_server::accept_next(tcp::acceptor& acceptor)
{
    // Only readiness is awaited; accept4 then takes the descriptors itself, already non-blocking
    // and close-on-exec. Returning without re-arming is how a drain or a hand-over stops accepting
    // on this acceptor.
    acceptor.async_wait(tcp::acceptor::wait_read, [this, &acceptor](asio::error_code error) {
        if (error == asio::error::operation_aborted || draining_ || handed_over_)
            return;
        // A few at a time, so that the closes and requests of those already
        // taken are seen between them.
        for (int taken = 0; !error && taken < 16; ++taken) {
            sockaddr_storage peer;
            socklen_t length = sizeof peer;
            int fd = accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // An empty queue ends the batch; accept_next below waits for the next connection.
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                // An interrupted call, or a peer gone before it was taken, is retried, and it
                // still counts toward the 16.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors, most likely: make room, or wait for some to be freed.
                std::string why = strerror(errno);
                log_.limited("accept failed: " + why, "accept failed: " + why, server_log::error);
                if (make_room(update_server_detail::address_key{~0ULL, ~0ULL}))
                    continue;
                // once_a_second re-arms it only when neither draining nor handed over, and clears
                // the list either way.
                paused_acceptors_.push_back(&acceptor);  // the sweep starts it again
                return;
            }
            tcp::endpoint endpoint;
            // Only the length the kernel filled in is copied. The key and the log text come from
            // the endpoint as plain_ipv4 returns it.
            memcpy(endpoint.data(), &peer, std::min<std::size_t>(length, sizeof peer));
            endpoint = update_server_detail::plain_ipv4(endpoint);
            try {
                // ipv6 is read from the raw address family, before plain_ipv4 replaced the
                // endpoint.
                admit(fd, peer.ss_family == AF_INET6, endpoint);
            } catch (const std::exception& failure) {
                // A throwing admit costs only this connection: it is counted as failed and the
                // batch goes on.
                count_request(counters_, request_outcome::failed);
                log_.line_at(server_log::error, "%s refused: internal error: %s",
                             update_server_detail::text_of(endpoint).c_str(), failure.what());
            }
        }
        // Re-armed after every batch, including one cut at 16, so a backlog is taken up at the
        // next readiness.
        accept_next(acceptor);
    });
}

void update_server::admit(int fd, bool ipv6, const tcp::endpoint& peer)
{
    // A balancer's connections count against the client its PROXY header names.
    bool balancer = in_any_range(peer.address(), settings_.proxy_from);
    const char* refusal =
        balancer ? nullptr : admission_.refusal_for(update_server_detail::key_of(peer.address()));
    if (refusal) {
        count_request(counters_, request_outcome::refused);
        log_.limited(update_server_detail::text_of(peer) + " refused: " + refusal,
                     std::string("refused: ") + refusal);
        return update_server_detail::reset(fd);
    }
    // At the global cap, admission may pick an open connection to close for this one; when it
    // finds none, the newcomer is reset instead.
    if (admission_.at_cap() && !make_room(update_server_detail::key_of(peer.address()))) {
        count_request(counters_, request_outcome::refused);
        log_.limited(update_server_detail::text_of(peer) +
                         " refused: too many connections, its network holds as many as any",
                     "refused: too many connections, its network holds as many as any");
        return update_server_detail::reset(fd);
    }
    // The slot is taken before the session is built. If construction throws, the catch returns the
    // slot and closes fd so that neither is held, then rethrows to the handler in accept_next.
    update_server_detail::slot_id slot =
        admission_.admit(update_server_detail::key_of(peer.address()), now_ms());
    std::shared_ptr<session> s;
    try {
        s = std::make_shared<session>(fd, ipv6, peer, slot, session_context_);
    } catch (...) {
        admission_.ended(slot);
        close(fd);
        throw;
    }
    // by_slot_ only grows, up to the highest slot seen; an ended session leaves a null entry, so
    // the indexes stay valid.
    if (by_slot_.size() <= slot)
        by_slot_.resize(slot + 1, nullptr);
    by_slot_[slot] = s.get();
    // The flag is set before start(), so the session has it from its first step.
    s->behind_balancer = balancer;
    s->start();
}

bool update_server::make_room(const update_server_detail::address_key& newcomer)
{
    std::optional<update_server_detail::eviction> chosen = admission_.make_room(newcomer);
    if (!chosen)
        return false;
    // The chosen slot's session is closed; its slot is returned through session_ended.
    by_slot_[chosen->slot]->evict(chosen->why);
    return true;
}

void update_server::shut_out(list_id list)
{
    for (update_server_detail::slot_id slot : admission_.slots_in(list)) {
        if (session* s = by_slot_[slot])
            s->shut_out();
    }
}

metrics_snapshot update_server::metrics() const
{
    metrics_snapshot snapshot;
    // Counters are copied at scrape time; the connection figures come from the admission lists and
    // the image figures from the store.
    snapshot.counters = counters_;
    snapshot.connections_waiting = admission_.count_in(update_server_detail::waiting_list);
    snapshot.connections_busy = admission_.count_in(update_server_detail::busy_list);
    snapshot.connections_finished = admission_.count_in(update_server_detail::finished_list);
    image_store_figures images = images_.figures();
    snapshot.image_hits = images.hits;
    snapshot.image_misses = images.misses;
    snapshot.image_verdicts = images.verdicts;
    snapshot.image_checks_waiting = images.checks_waiting;
    snapshot.images_served = images.served;
    snapshot.images_not_served = images.not_served;
    snapshot.log_lines_dropped = log_.dropped_total();
    return snapshot;
}

void update_server::session_ended(update_server_detail::slot_id slot)
{
    // The entry is cleared first, so that sweep and shut_out skip this session from now on. While
    // draining, the stop waits only for the last busy download; after a hand-over it waits for
    // every open connection, waiting ones included. stop_now is posted, not called, so it runs
    // after the session's own handler returns.
    by_slot_[slot] = nullptr;
    admission_.ended(slot);
    if (draining_ && admission_.count_in(update_server_detail::busy_list) == 0)
        asio::post(io_, [this] { stop_now(); });
    else if (handed_over_ && open_connections() == 0)
        asio::post(io_, [this] { stop_now(); });
}

void update_server::arm_sweep()
{
    // One time unit per wait. The handler re-arms itself until the wait fails or stopped_ is set,
    // and a throwing sweep is only logged, so the timer keeps going.
    sweep_timer_.expires_after(std::chrono::milliseconds(settings_.time_unit_ms));
    sweep_timer_.async_wait([this](asio::error_code error) {
        if (error || stopped_)
            return;
        try {
            sweep();
        } catch (const std::exception& failure) {
            log_.line_at(server_log::error, "sweep failed: %s", failure.what());
        }
        arm_sweep();
    });
}

// Once a second (a time unit): time-outs (each list is in the order of its
// deadlines; a deadline is never shortened, so a time-out comes up to a
// second late), downloads too slow; and once a second of the clock's,
// whatever the time unit, the rest.
void update_server::sweep()
{
    std::uint64_t now = now_ms();
    for (update_server_detail::slot_id slot : admission_.timed_out(now)) {
        if (session* s = by_slot_[slot])
            s->time_out();
    }
    for (update_server_detail::slot_id slot : admission_.slots_in(update_server_detail::busy_list)) {
        if (session* s = by_slot_[slot])
            s->check_progress(now);
    }
    // Example: with time_unit_ms 10, sweeps run every 10 ms, but once_a_second runs only when 1000
    // ms have passed. Since last_once_a_second_ms_ starts at 0, the first run is about one second
    // after start.
    if (now - last_once_a_second_ms_ >= 1000) {
        last_once_a_second_ms_ = now;
        once_a_second();
    }
}

// The refusal summary, the images folder, a paused accept.
void update_server::once_a_second()
{
    log_.summarise_refusals();
    summarise_unknown_refusals();
    images_.revisit_directory();
    if (!draining_ && !handed_over_) {
        for (tcp::acceptor* acceptor : paused_acceptors_)
            accept_next(*acceptor);
    }
    // The list is cleared even when nothing was resumed, so the acceptors stay shut after a drain
    // or a hand-over.
    paused_acceptors_.clear();
}

// One line an address or network refused since the last sweep, for the
// few refused most, and one for the rest of each.
void update_server::summarise_unknown_refusals()
{
    constexpr std::size_t named_most = 10;
    using update_server_detail::limit_tier;
    std::vector<update_server_detail::unknown_refusals> refused =
        unknown_limit_.take_refusals(now_ms());
    std::size_t other_networks = 0, other_addresses = 0;
    unsigned long others_of_networks = 0, others_of_addresses = 0;
    // Example: 13 entries give ten lines of their own, then one summary line for each tier among
    // the other three.
    for (std::size_t i = 0; i < refused.size(); ++i) {
        bool network = refused[i].tier == limit_tier::network;
        if (i >= named_most) {
            ++(network ? other_networks : other_addresses);
            (network ? others_of_networks : others_of_addresses) += refused[i].refused;
        } else if (network) {
            log_.line_at(server_log::warning,
                         "%s: %lu requests refused (reset), beyond --unknown-rate %u a second "
                         "(--unknown-burst %u) of serial numbers with no image",
                         update_server_detail::network_text(refused[i].key).c_str(),
                         refused[i].refused, settings_.unknown_rate, settings_.unknown_burst);
        } else {
            log_.line_at(server_log::warning,
                         "%s: %lu requests refused (reset), beyond --unknown-rate-per-address %u "
                         "a second (--unknown-burst-per-address %u) of serial numbers with no "
                         "image",
                         update_server_detail::address_key_text(refused[i].key).c_str(),
                         refused[i].refused, settings_.unknown_rate_per_address,
                         settings_.unknown_burst_per_address);
        }
    }
    if (other_networks > 0)
        log_.line_at(server_log::warning,
                     "%zu more networks: %lu requests refused (reset), beyond --unknown-rate",
                     other_networks, others_of_networks);
    if (other_addresses > 0)
        log_.line_at(server_log::warning,
                     "%zu more addresses: %lu requests refused (reset), beyond "
                     "--unknown-rate-per-address",
                     other_addresses, others_of_addresses);
}

void update_server::drain()
{
    if (draining_)
        return stop_now();
    draining_ = true;
    close_acceptors();
    // Waiting and finished connections are cut now; only busy downloads are given the drain
    // time-out.
    shut_out(update_server_detail::waiting_list);
    shut_out(update_server_detail::finished_list);
    std::size_t downloads = admission_.count_in(update_server_detail::busy_list);
    log_.line_at(server_log::notice,
                 "stopping: no new connections; %zu downloads may finish within %s s", downloads,
                 seconds_text(timer_ms(settings_.drain_timeout_seconds)).c_str());
    // With no download in progress there is nothing to wait for.
    if (downloads == 0)
        return stop_now();
    drain_timer_.expires_after(std::chrono::milliseconds(timer_ms(settings_.drain_timeout_seconds)));
    drain_timer_.async_wait([this](asio::error_code error) {
        // A cancelled wait (stop_now cancels drain_timer_) returns without stopping.
        if (!error)
            stop_now();
    });
}

std::vector<int> update_server::listening_sockets()
{
    std::vector<int> sockets;
    // These are native handles; the acceptors still hold them, and close_acceptors later closes
    // them in this process.
    for (tcp::acceptor& acceptor : acceptors_)
        sockets.push_back(acceptor.native_handle());
    return sockets;
}

std::size_t update_server::open_connections() const
{
    std::size_t open = 0;
    // Every admission list is summed, so waiting, busy and finished connections all count.
    for (int id = 0; id < update_server_detail::list_count; ++id)
        open += admission_.count_in(list_id(id));
    return open;
}

// Unlike a drain, connections still waiting for their request stay: a client
// that connected a moment before the reload sends it here.
void update_server::finish_after_hand_over()
{
    handed_over_ = true;
    close_acceptors();
    paused_acceptors_.clear();
    std::size_t open = open_connections();
    log_.line_at(server_log::notice,
                 "reloading: the new server listens; %zu connections may end here within %s s",
                 open, seconds_text(timer_ms(settings_.drain_timeout_seconds)).c_str());
    if (open == 0)
        return asio::post(io_, [this] { stop_now(); });
    drain_timer_.expires_after(std::chrono::milliseconds(timer_ms(settings_.drain_timeout_seconds)));
    drain_timer_.async_wait([this](asio::error_code error) {
        if (!error)
            stop_now();
    });
}

void update_server::stop_now()
{
    // Every path can end up here (a second drain, the drain timer, the last session ending, a
    // hand-over), so stopped_ makes repeat calls do nothing.
    if (stopped_)
        return;
    stopped_ = true;
    // With draining_ set, queued accept handlers return, and session_ended's posts find stopped_
    // and return.
    draining_ = true;
    close_acceptors();
    for (int id = 0; id < update_server_detail::list_count; ++id)
        shut_out(list_id(id));
    sweep_timer_.cancel();
    drain_timer_.cancel();
    images_.stop();
    // Refusals counted since the last sweep are reported before the final line.
    summarise_unknown_refusals();
    log_.line_at(server_log::notice, "stopped");
    log_.flush_at_exit();
    // This makes io.run() return, which ends run_until_stopped.
    io_.stop();
}
