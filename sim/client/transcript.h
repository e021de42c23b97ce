// The client simulator's transcript: one event per line, "<seconds> <kind> <rest>", where
// seconds count from the start of the program under test ("%.3f"), kind is one word and the
// rest is kind-specific (see sim/client/README.md). Message texts are escaped so that every
// event stays on one line: backslash, line feed, carriage return and tab become \\ \n \r \t,
// other control bytes \xHH; in blank-separated word lists a blank becomes \x20 and an empty
// word is written as \0.
//
// Each line is written with one write(2) straight to the file, so a reader polling the file
// while the simulator runs sees whole lines only. One thread.
#ifndef HAVREL_SIM_CLIENT_TRANSCRIPT_H
#define HAVREL_SIM_CLIENT_TRANSCRIPT_H

#include <string>
#include <vector>

class TRANSCRIPT_WRITER {
public:
    TRANSCRIPT_WRITER() = default;
    ~TRANSCRIPT_WRITER();
    TRANSCRIPT_WRITER(const TRANSCRIPT_WRITER&) = delete;
    TRANSCRIPT_WRITER& operator=(const TRANSCRIPT_WRITER&) = delete;

    // Creates (truncates) `path`; "-" writes to standard output. false with errno set on
    // failure.
    bool open(const std::string& path);
    // Writes "<t> <kind>" and, when `rest` is not empty, " <rest>".
    void event(double t, const std::string& kind, const std::string& rest = "");
    void close();

    // Escaped form of a message text (blanks kept).
    static std::string escape(const std::string& text);
    // Escaped words joined by single blanks (blanks inside a word become \x20).
    static std::string words(const std::vector<std::string>& words);

private:
    int fd = -1;
    bool owned = false;
};

#endif
