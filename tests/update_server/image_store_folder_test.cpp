// The image store in-process, on an event loop the test runs: the images
// folder replaced or gone while it serves, and the folder listed again when
// the watch's events were lost, its names that are gone forgotten.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "hex_image.h"
#include "images/image_store.hpp"
#include "observe/server_log.hpp"
#include "program_run.h"

namespace {

class image_store_folder_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
    }

    void start_store()
    {
        int fd = open(images_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        image_store_tuning tuning;
        tuning.settle_time = std::chrono::milliseconds(10);
        store_ = std::make_unique<image_store>(io_, log_, images_, fd, 1 << 20, tuning);
    }

    // Runs the event loop until `done` holds; whether it came to hold.
    bool run_until(const std::function<bool()>& done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // What a request for `serial` gets, once its check (if any) is done.
    image_answer ask(const std::string& serial)
    {
        image_answer answer = store_->find(serial);
        if (answer.what != image_answer::kind::checking)
            return answer;
        bool answered = false;
        store_->when_checked(answer.image, [&](image_answer later) {
            answer = std::move(later);
            answered = true;
        });
        EXPECT_TRUE(run_until([&] { return answered; })) << serial;
        return answer;
    }

    // The bytes a request for `serial` would be sent.
    std::string served(const std::string& serial)
    {
        image_answer answer = ask(serial);
        if (answer.what != image_answer::kind::image)
            return "(" + answer.reason + ")";
        std::string bytes(static_cast<std::size_t>(answer.image->stamp.size), '\0');
        EXPECT_EQ(pread(answer.image->fd, &bytes[0], bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        return bytes;
    }

    bool judged(unsigned long long versions)
    {
        return run_until([&] { return store_->figures().verdicts >= versions; });
    }

    scratch_directory scratch_;
    std::string images_;
    asio::io_context io_;
    server_log log_{io_};
    std::unique_ptr<image_store> store_;
};

const std::string first_image = make_hex_image(3);
const std::string second_image = make_hex_image(4);
const std::string damaged_hex = ":0100000001FF\n:00000001FF\n";

}  // namespace

// The folder renamed away and another put in its place: noticed at the next
// look, and served from; the old one's verdicts and held files are dropped.
TEST_F(image_store_folder_test, a_replaced_folder_is_served_from_once_noticed)
{
    write_file(images_ + "/06000001.hex", first_image);
    start_store();
    ASSERT_TRUE(judged(1));
    EXPECT_EQ(served("06000001"), first_image);

    std::string next = scratch_.file("images.next");
    mkdir(next.c_str(), 0755);
    write_file(next + "/06000001.hex", second_image);
    write_file(next + "/06000002.hex", first_image);
    ASSERT_EQ(rename(images_.c_str(), scratch_.file("images.old").c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), images_.c_str()), 0);
    store_->revisit_directory();
    EXPECT_EQ(served("06000001"), second_image);
    EXPECT_EQ(served("06000002"), first_image);
    // Judged by the new folder's own listing and watch.
    write_file(images_ + "/06000003.hex", damaged_hex);
    EXPECT_TRUE(run_until([&] { return store_->figures().not_served == 1; }));
    EXPECT_EQ(store_->find("06000003").why, image_answer::cause::damaged);
}

// The folder gone: every request is the server's own trouble (a reset, not
// "no image"), until a folder is back at its path.
TEST_F(image_store_folder_test, a_folder_gone_fails_requests_until_it_is_back)
{
    write_file(images_ + "/06000001.hex", first_image);
    start_store();
    ASSERT_TRUE(judged(1));
    std::string away = scratch_.file("images.away");
    ASSERT_EQ(rename(images_.c_str(), away.c_str()), 0);
    store_->revisit_directory();
    image_answer answer = store_->find("06000001");
    EXPECT_EQ(answer.what, image_answer::kind::failed);
    EXPECT_EQ(answer.why, image_answer::cause::no_folder);
    store_->revisit_directory();  // still gone: nothing changes
    EXPECT_EQ(store_->find("06000001").what, image_answer::kind::failed);

    ASSERT_EQ(rename(away.c_str(), images_.c_str()), 0);
    store_->revisit_directory();
    EXPECT_EQ(served("06000001"), first_image);
}

// A request waiting for its check when the folder is replaced takes its
// answer from the new folder.
TEST_F(image_store_folder_test, a_request_waiting_when_the_folder_is_replaced_asks_the_new_one)
{
    start_store();
    ASSERT_TRUE(judged(0));
    write_file(images_ + "/06000001.hex", first_image);
    image_answer answer = store_->find("06000001");
    ASSERT_EQ(answer.what, image_answer::kind::checking);
    bool answered = false;
    store_->when_checked(answer.image, [&](image_answer later) {
        answer = std::move(later);
        answered = true;
    });
    std::string next = scratch_.file("images.next");
    mkdir(next.c_str(), 0755);
    write_file(next + "/06000001.hex", second_image);
    ASSERT_EQ(rename(images_.c_str(), scratch_.file("images.old").c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), images_.c_str()), 0);
    store_->revisit_directory();
    ASSERT_TRUE(run_until([&] { return answered; }));
    ASSERT_EQ(answer.what, image_answer::kind::image) << answer.reason;
    EXPECT_EQ(answer.image->stamp.size, static_cast<std::int64_t>(second_image.size()));
}

// More events than the watch's queue holds come while nobody reads it (the
// event loop held up): the kernel drops the rest and says so, and the store
// lists the folder again, so that the images whose events were lost are
// judged all the same, without a request.
TEST_F(image_store_folder_test, lost_watch_events_make_the_folder_listed_again)
{
    long queue_length = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_length;
    if (queue_length <= 0 || queue_length > 1000000)
        GTEST_SKIP() << "the watch's queue holds " << queue_length
                     << " events: too many to fill here";
    write_file(images_ + "/06000009.hex", first_image);
    write_file(images_ + "/a", "");
    write_file(images_ + "/b", "");
    start_store();
    ASSERT_TRUE(judged(1));  // the start's listing is done
    // Two names in turn, so that no event merges with the one before.
    for (long i = 0; i <= queue_length; ++i)
        ASSERT_EQ(chmod((images_ + (i % 2 ? "/a" : "/b")).c_str(), i % 4 < 2 ? 0600 : 0644), 0);
    write_file(images_ + "/06000001.hex", second_image);
    write_file(images_ + "/06000002.hex", damaged_hex);
    EXPECT_TRUE(run_until([&] {
        image_store_figures figures = store_->figures();
        return figures.served == 2 && figures.not_served == 1;
    })) << store_->figures().served << " served, " << store_->figures().not_served
        << " not served";
    EXPECT_EQ(store_->find("06000001").what, image_answer::kind::image);
    EXPECT_EQ(store_->find("06000002").why, image_answer::cause::damaged);
}

// Images removed while the watch's events are lost (its queue full, the
// event loop held up): the listing that follows finds them gone, and they
// lose their verdicts and their place in the counts.
TEST_F(image_store_folder_test, a_listing_after_lost_events_forgets_the_names_gone)
{
    long queue_length = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_length;
    if (queue_length <= 0 || queue_length > 1000000)
        GTEST_SKIP() << "the watch's queue holds " << queue_length
                     << " events: too many to fill here";
    for (int i = 1; i <= 5; ++i)
        write_file(images_ + "/0600000" + std::to_string(i) + ".hex", first_image);
    write_file(images_ + "/06000006.hex", damaged_hex);
    write_file(images_ + "/a", "");
    write_file(images_ + "/b", "");
    start_store();
    ASSERT_TRUE(run_until([&] {
        image_store_figures figures = store_->figures();
        return figures.served == 5 && figures.not_served == 1;
    }));
    // The queue filled first, so that the removals' events are the ones lost.
    for (long i = 0; i <= queue_length; ++i)
        ASSERT_EQ(chmod((images_ + (i % 2 ? "/a" : "/b")).c_str(), i % 4 < 2 ? 0600 : 0644), 0);
    for (const char* gone : {"/06000004.hex", "/06000005.hex", "/06000006.hex"})
        ASSERT_EQ(unlink((images_ + gone).c_str()), 0);
    EXPECT_TRUE(run_until([&] {
        image_store_figures figures = store_->figures();
        return figures.served == 3 && figures.not_served == 0 && figures.verdicts == 3;
    })) << store_->figures().served << " served, " << store_->figures().not_served
        << " not served, " << store_->figures().verdicts << " verdicts";
    EXPECT_EQ(store_->find("06000004").why, image_answer::cause::no_image);
    EXPECT_EQ(served("06000001"), first_image);
}
