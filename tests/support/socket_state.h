#pragma once
// What a connected socket's other end has done, as the kernel knows it: a
// test waits on these instead of giving the other end a while.
#include <chrono>

// The other end (a process on this machine) has received every byte sent on
// `fd` and its program has read them all.
bool peer_read_everything(int fd);
bool wait_until_peer_read_everything(int fd,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// The other end has closed or reset the connection: the next read on `fd`
// sees the end or the error.
bool wait_for_peer_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
