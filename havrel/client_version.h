// Comparing the client's version (from its init data) with a given one.
// No state; callable from any thread.
#ifndef HAVREL_CLIENT_VERSION_H
#define HAVREL_CLIENT_VERSION_H

#include "app_ipc.h"

// true when the client's version in `aid` (major_version, minor_version, release) is strictly
// newer than major.minor.release: major greater; or major equal and minor greater; or both
// equal and release greater.
bool is_zelto_client_version_newer(const APP_INIT_DATA& aid, int major, int minor, int release);

// The same comparison on two plain version triples: a is strictly newer than b.
bool is_version_newer(int a_major, int a_minor, int a_release, int b_major, int b_minor,
                      int b_release);

#endif
