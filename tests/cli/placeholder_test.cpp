/*
 * Runs the built program with "-h" and expects exit status 0.
 */
#include <gtest/gtest.h>
#include "support/run_binary.h"
TEST(Placeholder, HelpRuns) { EXPECT_EQ(run_sarvolin({"-h"}).exit_status, 0); }
