// Checks of how a run of the wrapper ended, as the client sees it: the exit status, the marker
// files and their content, and the runtime's own last line. For EXPECT_TRUE / ASSERT_TRUE.
#ifndef HAVREL_E2E_HAVREL_ENDINGS_H
#define HAVREL_E2E_HAVREL_ENDINGS_H

#include <gtest/gtest.h>

#include <string>

#include "client_sim.h"
#include "havrel_scenario.h"

// The run finished with `code`: the client saw its low 8 bits, the finish marker is there only
// for 0, there is no temporary-exit file, and the log's last runtime line names the code.
::testing::AssertionResult finished_with(const HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t,
                                         int code);
// The run asked to be restarted later: exit status 0, no finish marker, and
// "zelto_temporary_exit" holding exactly `content` ("86400\n", "86400\n<reason>\n", ...).
::testing::AssertionResult temporary_exit_with(const CLIENT_TRANSCRIPT& t,
                                               const std::string& content);
// The run ended with 0 and left neither marker: what an instance that may not use the slot
// (another holds its lock, or it cannot write there) leaves, so the client starts it later.
::testing::AssertionResult left_no_marker(const CLIENT_TRANSCRIPT& t);
// The last run's summary line names the ending's class `cls`.
::testing::AssertionResult ended_as(const HAVREL_SCENARIO& job, const std::string& cls);
// For scripts that stop the heartbeats and then note "noticed" once the runtime has logged the
// lost client: the two lines fired 28 to 33 seconds apart (the runtime gives up after 30 s
// without a heartbeat; the last one went out up to a second before the stop).
::testing::AssertionResult client_loss_noticed_in_time(const CLIENT_TRANSCRIPT& t);

#endif
