#pragma once
// Waiting for an event a test can only observe from outside (a log line, a
// metric, a socket's state): the condition is asked again every few
// milliseconds until it holds or the limit passes.
#include <chrono>
#include <thread>

template <class Condition>
bool wait_until(Condition condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
