// A guest that works in numbered steps, for scenarios that check that a VM restored from its
// snapshot goes on where the snapshot left it rather than booting afresh.
#ifndef HAVREL_E2E_GUEST_STEPS_H
#define HAVREL_E2E_GUEST_STEPS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The guest script: "log job started", then `steps` times half a second of CPU at 30% and
// "log step N".
std::vector<std::string> stepping_guest(int steps = 150);
// The numbers of the guest's "step N" lines in a VM log, in order.
std::vector<int> steps_in(const std::string& vm_log);
// Succeeds when the VM log of a later run shows the guest going on from the earlier run's
// log: no "job started", a first step after step 1 and at most one past the earlier log's last.
::testing::AssertionResult goes_on_from(const std::string& earlier_log, const std::string& later_log);

#endif
