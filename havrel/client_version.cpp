/*
 * Orders versions by major, then minor, then release, so 5.0.0 is newer than 4.9.9, while an equal
 * version does not count as newer.
 */
#include "client_version.h"

bool is_version_newer(int a_major, int a_minor, int a_release, int b_major, int b_minor,
                      int b_release) {
    if (a_major != b_major) return a_major > b_major;
    if (a_minor != b_minor) return a_minor > b_minor;
    return a_release > b_release;
}

bool is_zelto_client_version_newer(const APP_INIT_DATA& aid, int major, int minor, int release) {
    return is_version_newer(aid.major_version, aid.minor_version, aid.release, major, minor,
                            release);
}
