// The wrapper's log lines: "<local date and time> (<pid>): <text>" on standard error.
#ifndef HAVREL_MSG_PREFIX_H
#define HAVREL_MSG_PREFIX_H

// Writes "%Y-%m-%d %H:%M:%S (<pid>):" into buf (capacity len, 256 at the call sites) and
// returns buf. The time comes from the process clock.
char* havrel_msg_prefix(char* buf, int len);

// Formats one log line and writes it to standard error with one write, so that lines from two
// threads never interleave. Formats carry the prefix themselves:
//   char buf[256];
//   havrel_log("%s Detected: VirtualBox %s\n", havrel_msg_prefix(buf, sizeof(buf)), version);
void havrel_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
