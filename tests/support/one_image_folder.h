#pragma once
// A fixture for the server's tests: an images folder holding one good image,
// 06123456.hex (make_hex_image(3)), in a scratch directory that goes with the
// test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "hex_image.h"
#include "program_run.h"

class one_image_folder : public ::testing::Test {
protected:
    void SetUp() override
    {
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        write_file(images_ + "/06123456.hex", make_hex_image(3));
    }
    scratch_directory scratch_;
    std::string images_;
};
