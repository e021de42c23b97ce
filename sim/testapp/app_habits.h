// What other applications built on the runtime do beside their work, so that testapp can show
// how the runtime's endings meet it: a second thread blocked reading a helper's pipe or
// standard input, a file of the application's own with a line still in its buffer, and a
// stream on a pipe nobody reads, too full for an exit's flush to complete.
//
// Each pipe has a helper process at its other end. A helper never reads or writes its end;
// it ends as soon as testapp has gone (it waits for the end of a pipe only testapp keeps
// open), so no helper outlives the application however it ends. Each helper's process id is
// appended to the file "pipe_helpers" in the working directory.
#ifndef HAVREL_SIM_TESTAPP_APP_HABITS_H
#define HAVREL_SIM_TESTAPP_APP_HABITS_H

#include <string>

// Starts a thread that reads lines (fgets) for ever: "pipe" from a helper's pipe through a
// stream of its own, "stdin" from standard input, which is first made a helper's pipe. The
// thread holds the stream's lock while it waits. false when a helper could not be started.
bool start_reader_thread(const std::string& kind);

// Writes OWN_FILE_LINE into "own.txt" through a fully buffered stream that testapp never
// flushes or closes: only the runtime's exit can bring the line into the file.
void write_own_file();
constexpr const char* OWN_FILE_LINE = "testapp own line";

// Leaves 256 KiB in a 1 MiB stream buffer on a helper's pipe that is never read: flushing
// the stream blocks for ever once the pipe is full. false when the helper could not start.
bool fill_stuck_pipe();

#endif
