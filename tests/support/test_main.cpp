/*
 * Runs the child mode asked for on the command line, otherwise the tests.
 */
#include <gtest/gtest.h>

int run_child_mode_if_asked(int argc, char** argv);

int main(int argc, char** argv) {
    int child = run_child_mode_if_asked(argc, argv);
    if (child >= 0) return child;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
