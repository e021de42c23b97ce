// A bound on how often one kind of warning is written.
//
// An input can repeat the same fault without end (a job file with 200,000 unknown elements, a
// log that stays missing while the loop looks for it every second); each repetition would add
// a line to stderr.txt. A WARNING_CAP lets the first `limit` occurrences through and only
// counts the rest, so the caller can write one line with the count when it is done.
//
// Plain value; one per kind of warning and per parse (or per episode of a repeating state).
// Not thread-safe.
#ifndef HAVREL_LIB_WARNING_CAP_H
#define HAVREL_LIB_WARNING_CAP_H

// Lines of one kind written before the rest are only counted.
#define WARNING_CAP_LINES 10

class WARNING_CAP {
public:
    explicit WARNING_CAP(int limit = WARNING_CAP_LINES) : limit(limit), count(0) {}
    // Counts one occurrence; true when its line is to be written.
    bool allow() { return ++count <= limit; }
    // Occurrences counted whose line was not written.
    int suppressed() const { return count > limit ? count - limit : 0; }
    // Starts over (the repeating state ended).
    void reset() { count = 0; }

    int limit;
    int count;
};

#endif
