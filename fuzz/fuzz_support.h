// Shared helpers of the fuzz harnesses. Each harness defines LLVMFuzzerTestOneInput; built with
// clang and -fsanitize=fuzzer it is a libFuzzer target (make fuzz), linked with replay_main.cpp
// it replays files through the same entry point as a deterministic test (make test).
#ifndef HAVREL_FUZZ_SUPPORT_H
#define HAVREL_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// The input as text, cut at its first zero byte as the C-string readers would see it.
std::string fuzz_text(const uint8_t* data, size_t size);
// The input as bytes, zero bytes included.
std::string fuzz_bytes(const uint8_t* data, size_t size);
// Makes a private temporary directory the working directory, once per process: the harnesses
// that read files write the input there under the name the reader expects.
void fuzz_enter_work_dir();
// Writes `content` to `path`, replacing it.
void fuzz_write_file(const std::string& path, const std::string& content);
// Removes `path` if present (files the code under test appends to must not grow without end).
void fuzz_remove(const std::string& path);
// Installs a virtual process clock for the whole process, so retries and waits cost nothing.
void fuzz_use_virtual_clock();

#endif
