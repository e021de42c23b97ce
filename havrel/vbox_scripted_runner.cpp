/*
 * Answers each run from the first scripted entry that matches its arguments and still has uses
 * left, and logs every call so a test can inspect it afterwards.
 */
#include "vbox_scripted_runner.h"

#include <sstream>

#include "capped_output.h"

SCRIPTED_VBOX_RUNNER::ENTRY& SCRIPTED_VBOX_RUNNER::expect(const std::vector<std::string>& args,
                                                          const std::string& output, int times) {
    ENTRY e;
    e.args = args;
    e.output = output;
    e.times = times;
    entries.push_back(e);
    return entries.back();
}

VBOX_RUN_RESULT SCRIPTED_VBOX_RUNNER::run(const std::vector<std::string>& args,
                                          double time_limit, std::string& output) {
    calls.push_back(args);
    limits.push_back(time_limit);
    for (auto& e : entries) {
        // A used-up entry stays in place but is passed over: with times 1 then -1 for the same
        // arguments, run one takes the first, later runs the second.
        if (e.args != args || e.times == 0) continue;
        if (e.times > 0) --e.times;
        // The duration is not compared with time_limit; a simulated time-out must be set in the
        // entry's result.
        if (e.duration > 0) process_clock().sleep(e.duration);
        if (e.effect) e.effect();
        // Kept as the real runner keeps it, so callers see what they would see in the field.
        output = CAPPED_OUTPUT::capped(e.output);
        return e.result;
    }
    unexpected.push_back(args);
    output = CAPPED_OUTPUT::capped(default_output);
    // Status 0 here looks like success, so only `unexpected` reveals the miss.
    return VBOX_RUN_RESULT();
}

int SCRIPTED_VBOX_RUNNER::count(const std::vector<std::string>& args) const {
    int n = 0;
    for (auto& c : calls) n += (c == args);
    return n;
}

std::vector<std::vector<std::string>> SCRIPTED_VBOX_RUNNER::calls_of(
    const std::string& subcommand) const {
    std::vector<std::vector<std::string>> r;
    for (auto& c : calls) {
        // The empty check must come first, as c[0] needs an element.
        if (!c.empty() && c[0] == subcommand) r.push_back(c);
    }
    return r;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> w;
    std::istringstream in(text);
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}
