/*
 * Compares client versions field by field, where the first differing field decides and equal
 * versions are not newer: against a client 7.2.16, 7.1.99 is older despite its higher release, and
 * 7.2.16 itself gives false.
 */
#include "client_version.h"

#include <gtest/gtest.h>

TEST(ClientVersion, StrictlyNewerComparesMajorMinorRelease) {
    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 2;
    aid.release = 16;
    EXPECT_FALSE(is_zelto_client_version_newer(aid, 7, 2, 16));
    EXPECT_TRUE(is_zelto_client_version_newer(aid, 7, 2, 15));
    EXPECT_FALSE(is_zelto_client_version_newer(aid, 7, 2, 17));
    EXPECT_TRUE(is_zelto_client_version_newer(aid, 7, 1, 99));
    EXPECT_FALSE(is_zelto_client_version_newer(aid, 7, 3, 0));
    EXPECT_TRUE(is_zelto_client_version_newer(aid, 6, 99, 99));
    EXPECT_FALSE(is_zelto_client_version_newer(aid, 8, 0, 0));
    EXPECT_TRUE(is_version_newer(8, 0, 0, 7, 9, 9));
}
