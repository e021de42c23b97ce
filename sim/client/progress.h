// The live one-line progress display of --progress, for people watching a demonstration:
// elapsed time, fraction done, CPU time and the last status, redrawn in place on standard
// error (carriage return, line cleared) at most twice a second. One thread.
#ifndef HAVREL_SIM_CLIENT_PROGRESS_H
#define HAVREL_SIM_CLIENT_PROGRESS_H

#include <string>

class PROGRESS_LINE {
public:
    explicit PROGRESS_LINE(bool enabled) : enabled(enabled) {}
    // Takes the numbers out of a status message ("<fraction_done>", "<current_cpu_time>").
    void status_message(double t, const std::string& text);
    // What the client last did or saw ("running", "suspended", "quit sent", ...).
    void state(const std::string& text) { what = text; }
    // Redraws the line when half a second has passed since the last redraw, or `force`.
    void draw(double t, bool force = false);
    // Draws once more and ends the line.
    void finish(double t);

private:
    bool enabled;
    double fraction = -1;
    double cpu = -1;
    double last_status = -1;
    double last_draw = -1;
    std::string what = "starting";
};

#endif
