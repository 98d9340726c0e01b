// The benchmark page keeps its figures current: scripts/bench hands its table
// to bench/write_figures.sh, which replaces the page's marked section and
// leaves the rest of the page as it was.
#include <gtest/gtest.h>

#include <string>

#include "program_run.h"

// The tests folder's parent is the source tree's root.
static const std::string source_dir = std::string(VELLOR_TESTS_DIR) + "/..";
// Both markers end in a line end, so each has to stand on a line of its own.
static const std::string begin_marker = "<!-- figures: scripts/bench writes from here -->\n";
static const std::string end_marker = "<!-- figures: to here -->\n";

static program_result write_figures(const std::string& page, const std::string& table)
{
    program_call call;
    // The script is given the page and table paths and edits the page where it lies.
    call.arguments = {"/bin/bash", source_dir + "/bench/write_figures.sh", page, table};
    return run_program(call);
}

TEST(benchmark_page, a_run_replaces_the_marked_figures_and_nothing_else)
{
    std::string page = read_file(source_dir + "/doc/benchmarks.md");
    size_t begin = page.find(begin_marker);
    size_t end = page.find(end_marker);
    ASSERT_NE(begin, std::string::npos) << "doc/benchmarks.md lacks " << begin_marker;
    ASSERT_NE(end, std::string::npos) << "doc/benchmarks.md lacks " << end_marker;
    // A page whose end marker comes first cannot hold a section.
    ASSERT_LT(begin, end);
    // before keeps the begin marker and after starts at the end marker, so both markers have to
    // survive a run.
    std::string before = page.substr(0, begin + begin_marker.size());
    std::string after = page.substr(end);

    // The script edits a scratch copy, so the checked-in page is never changed.
    scratch_directory scratch;
    std::string copy = scratch.file("benchmarks.md");
    write_file(copy, page);
    // The two rows, with ratios 0.50 and 1.50, run in turn on the same copy, so the second run has
    // to replace what the first one wrote.
    for (const char* row : {"| download | 1.0 ms | 2.0 ms | 0.50 | <=1.1 |\n",
                            "| download | 3.0 ms | 2.0 ms | 1.50 | <=1.1 |\n"}) {
        std::string table = "| benchmark | ours | other | ratio | goal |\n|---|---|---|---|---|\n" +
                            std::string(row);
        write_file(scratch.file("table.md"), table);
        program_result result = write_figures(copy, scratch.file("table.md"));
        EXPECT_EQ(result.exit_code(), 0) << result.errors;
        std::string written = read_file(copy);
        ASSERT_EQ(written.substr(0, before.size()), before) << "text before the figures changed";
        // This check must come first, or the substr below would start before the text.
        ASSERT_GE(written.size(), after.size());
        EXPECT_EQ(written.substr(written.size() - after.size()), after)
            << "text after the figures changed";
        // The section is whatever lies between the kept text before and after.
        std::string section = written.substr(before.size(), written.size() - before.size() - after.size());
        EXPECT_NE(section.find("Latest run: "), std::string::npos) << section;
        // Only this run's table: the previous one is gone.
        EXPECT_NE(section.find(table), std::string::npos) << section;
        // find equal to rfind means the row occurs exactly once, so the first run's row is gone.
        EXPECT_EQ(section.find("| download |"), section.rfind("| download |")) << section;
    }
}

TEST(benchmark_page, a_page_without_its_markers_is_left_alone)
{
    scratch_directory scratch;
    std::string page = scratch.file("benchmarks.md");
    write_file(scratch.file("table.md"), "| a | b |\n");
    // These are three broken pages: no markers at all, markers in reverse order, and a doubled
    // begin marker. Each must fail and come back byte for byte.
    for (const std::string& text : {std::string("# Benchmarks\n"),
                                    "# Benchmarks\n" + end_marker + begin_marker,
                                    "# Benchmarks\n" + begin_marker + begin_marker + end_marker}) {
        write_file(page, text);
        program_result result = write_figures(page, scratch.file("table.md"));
        EXPECT_NE(result.exit_code(), 0) << text;
        EXPECT_EQ(read_file(page), text);
    }
}
