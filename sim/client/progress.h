// The live one-line progress display of --progress, for people watching a demonstration:
// elapsed time, fraction done, CPU time and the last status. On a terminal it is redrawn in
// place on standard error (carriage return, line cleared) at most twice a second; anywhere
// else (a file, a pipe, a CI log) it is a plain line every PLAIN_LINE_PERIOD seconds and
// whenever the state changes, so the record reads as lines. One thread.
#ifndef HAVREL_SIM_CLIENT_PROGRESS_H
#define HAVREL_SIM_CLIENT_PROGRESS_H

#include <string>

class PROGRESS_LINE {
public:
    // `on_terminal`: redraw in place; the default asks whether standard error is a terminal.
    explicit PROGRESS_LINE(bool enabled);
    PROGRESS_LINE(bool enabled, bool on_terminal) : enabled(enabled), on_terminal(on_terminal) {}
    static constexpr double PLAIN_LINE_PERIOD = 5.0;
    // Takes the numbers out of a status message ("<fraction_done>", "<current_cpu_time>").
    void status_message(double t, const std::string& text);
    // What the client last did or saw ("running", "suspended", "quit sent", ...).
    void state(const std::string& text) {
        if (text != what) state_changed = true;
        what = text;
    }
    // Redraws the line when half a second has passed since the last redraw, or `force`.
    void draw(double t, bool force = false);
    // Draws once more and ends the line.
    void finish(double t);

private:
    bool enabled;
    bool on_terminal;
    bool state_changed = true;
    double fraction = -1;
    double cpu = -1;
    double last_status = -1;
    double last_draw = -1;
    std::string what = "starting";
};

#endif
