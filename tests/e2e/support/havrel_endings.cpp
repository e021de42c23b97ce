/*
 * Judges a finished run from its transcript, the marker files and the log, and returns the first
 * mismatch as a message. The checks of exit status and markers first make sure that the run ended
 * at all, since the rest means nothing otherwise. The class check relies on the summary line that
 * the scenario stored when it checked the run.
 */
#include "havrel_endings.h"

::testing::AssertionResult finished_with(const HAVREL_SCENARIO& job, const CLIENT_TRANSCRIPT& t,
                                         int code) {
    if (!t.exited) return ::testing::AssertionFailure() << "the run did not end";
    if (t.exit_code != exit_status_of(code)) {
        return ::testing::AssertionFailure()
               << "exit status " << t.exit_code << ", not " << exit_status_of(code);
    }
    // Comparing two booleans catches both errors at once: a marker missing after code 0, and a
    // marker left behind after any other code.
    if (t.marker("zelto_finish_called") != (code == 0)) {
        return ::testing::AssertionFailure()
               << "zelto_finish_called is " << (code == 0 ? "missing" : "there");
    }
    if (t.marker("zelto_temporary_exit")) {
        return ::testing::AssertionFailure() << "a temporary exit file is there";
    }
    if (!job.was_logged("called zelto_finish(" + std::to_string(code) + ")")) {
        return ::testing::AssertionFailure() << "no \"called zelto_finish(" << code << ")\"";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult temporary_exit_with(const CLIENT_TRANSCRIPT& t,
                                               const std::string& content) {
    if (!t.exited) return ::testing::AssertionFailure() << "the run did not end";
    if (t.exit_code != 0) return ::testing::AssertionFailure() << "exit status " << t.exit_code;
    if (t.marker("zelto_finish_called")) {
        return ::testing::AssertionFailure() << "zelto_finish_called is there";
    }
    auto file = t.files.find("zelto_temporary_exit");
    // The lookup in files is tested together with the marker because the content is read through
    // this iterator next.
    if (!t.marker("zelto_temporary_exit") || file == t.files.end()) {
        return ::testing::AssertionFailure() << "no temporary exit file";
    }
    if (file->second != content) {
        return ::testing::AssertionFailure() << "the temporary exit file holds \"" << file->second
                                             << "\", not \"" << content << "\"";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult left_no_marker(const CLIENT_TRANSCRIPT& t) {
    if (!t.exited) return ::testing::AssertionFailure() << "the run did not end";
    if (t.exit_code != 0) return ::testing::AssertionFailure() << "exit status " << t.exit_code;
    for (const char* marker : {"zelto_finish_called", "zelto_temporary_exit"}) {
        if (t.marker(marker)) return ::testing::AssertionFailure() << marker << " is there";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult client_loss_noticed_in_time(const CLIENT_TRANSCRIPT& t) {
    const TRANSCRIPT_RECORD* stopped = fired(t, "stop_heartbeats");
    const TRANSCRIPT_RECORD* noticed = fired(t, "note noticed");
    // Each record is tested before the times are subtracted, so a script that never got that far
    // gives its own message.
    if (!stopped) return ::testing::AssertionFailure() << "the heartbeats were never stopped";
    if (!noticed) return ::testing::AssertionFailure() << "the lost client was never noticed";
    double gap = noticed->time - stopped->time;
    if (gap < 28 || gap > 33) {
        return ::testing::AssertionFailure() << "noticed " << gap << " s after the stop";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ended_as(const HAVREL_SCENARIO& job, const std::string& cls) {
    const std::string& line = job.last_summary();
    // "Ending: " has 8 characters and " (" has 2, so a class of 5 letters compares 15. The closing
    // " (" keeps a class from matching a longer one that begins with it. An empty summary matches
    // nothing.
    if (line.compare(0, 8 + cls.size() + 2, "Ending: " + cls + " (") == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "summary \"" << line << "\", not class " << cls;
}
