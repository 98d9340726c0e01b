#pragma once
// Sessions to look at again together, a moment later: a request not there
// at the accept, a reply handed over whole and not acknowledged yet. One
// timer a round for all of them, no event per socket: round 0 after 100 us,
// each round after twice as long as the one before.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <vector>

namespace update_server_detail {

class session;

class look_again_rounds {
public:
    static constexpr unsigned rounds = 5;

    explicit look_again_rounds(asio::io_context& io);
    // Calls s->look_again() with the others of `round`, when its time comes.
    void add(std::shared_ptr<session> s, unsigned round);
    // Whether the first round is about to look at some anyway.
    bool any_due() const { return !rounds_[0].due.empty(); }
    void stop();

private:
    struct round {
        explicit round(asio::io_context& io) : timer(io) {}
        asio::steady_timer timer;
        std::vector<std::shared_ptr<session>> due;
    };
    std::vector<round> rounds_;
};

}  // namespace update_server_detail
