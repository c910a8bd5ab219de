#include "http.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Before any test starts a thread, as the program does at start.
    http::Library curl;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
