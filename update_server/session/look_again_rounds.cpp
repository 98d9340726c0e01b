/*
 * Groups sessions into rounds that share one timer each. The first session added to an empty round
 * arms that round's timer; later ones only join its list until the timer fires and calls
 * look_again on every session in it.
 */
#include "session/look_again_rounds.hpp"

#include <chrono>

#include "session/session.hpp"

namespace update_server_detail {

look_again_rounds::look_again_rounds(asio::io_context& io)
{
    rounds_.reserve(rounds);
    for (unsigned i = 0; i < rounds; ++i)
        rounds_.emplace_back(io);
}

void look_again_rounds::add(std::shared_ptr<session> s, unsigned index)
{
    constexpr std::chrono::microseconds first_round{100};
    round& looks = rounds_[index];
    looks.due.push_back(std::move(s));
    if (looks.due.size() > 1)
        return;
    // Round 3, for example, waits 100 us × 8 = 800 us.
    looks.timer.expires_after(first_round * (1u << index));
    looks.timer.async_wait([this, index](asio::error_code error) {
        if (error)
            return;
        std::vector<std::shared_ptr<session>> due;
        // The round is emptied before the calls, so a session that adds itself again arms a fresh
        // timer.
        due.swap(rounds_[index].due);
        for (const std::shared_ptr<session>& s : due)
            s->look_again();
    });
}

void look_again_rounds::stop()
{
    for (round& looks : rounds_) {
        // A cancelled wait reaches its handler with an error, which returns without looking at any
        // session.
        looks.timer.cancel();
        looks.due.clear();
    }
}

}  // namespace update_server_detail
