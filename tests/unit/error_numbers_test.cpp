/*
 * Pins the runtime's error numbers and the text that zeltoerror gives for them, so neither can
 * change unnoticed. Named constants are checked against literal values first, then codes without a
 * constant and HTTP statuses, which go through the same function. The other tests cover codes that
 * have no text: these get "Error <number>" in one shared static buffer, so a caller has to copy
 * such a result before asking for the next one.
 */
#include "error_numbers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ErrorText, NamedCodesCarryTheirValuesAndTexts) {
    struct CASE {
        int code;
        int value;
        const char* text;
    } cases[] = {
        {ZELTO_SUCCESS, 0, "Success"},
        {ERR_MALLOC, -101, "malloc() failed"},
        {ERR_WRITE, -103, "write() failed"},
        {ERR_FWRITE, -105, "fwrite() failed"},
        {ERR_FOPEN, -108, "fopen() failed"},
        {ERR_RENAME, -109, "rename() failed"},
        {ERR_UNLINK, -110, "unlink() failed"},
        {ERR_OPENDIR, -111, "opendir() failed"},
        {ERR_XML_SYNTAX, -112, "unexpected XML tag or syntax"},
        {ERR_NULL_POINTER, -116, "unexpected null pointer"},
        {ERR_BUFFER_OVERFLOW, -118, "buffer overflow"},
        {ERR_OPEN, -121, "open() failed"},
        {ERR_BAD_FORMAT, -126, "bad file format"},
        {ERR_GETRUSAGE, -132, "getrusage() failed"},
        {ERR_FGETS, -139, "gets()/fgets() failedj"},
        {ERR_READDIR, -143, "readdir() failed"},
        {ERR_SHMGET, -144, "shmget() failed"},
        {ERR_SHMCTL, -145, "shmctl() failed"},
        {ERR_SHMAT, -146, "shmat() failed"},
        {ERR_FORK, -147, "fork() failed"},
        {ERR_EXEC, -148, "exec() failed"},
        {ERR_NOT_EXITED, -149, "process didn't exit"},
        {ERR_SOCKET, -153, "socket() failed"},
        {ERR_FCNTL, -154, "fcntl() failed"},
        {ERR_NOT_FOUND, -161, "not found"},
        {ERR_INVALID_PARAM, -178, "invalid parameter"},
        {ERR_BIND, -180, "bind() failed"},
        {ERR_TIMEOUT, -182, "timeout"},
        {ERR_MKDIR, -192, "mkdir() failed"},
        {ERR_ALREADY_RUNNING, -194, "already running"},
        {ERR_FFLUSH, -216, "fflush() failed"},
        {ERR_FSYNC, -217, "fsync() failed"},
        {ERR_TRUNCATE, -218, "truncate() failed"},
        {ERR_CHOWN, -223, "chown() failed"},
        {ERR_RMDIR, -227, "rmdir() failed"},
    };
    for (const CASE& c : cases) {
        // The constant is compared with a literal number as well as used for the lookup; checking
        // the text alone would miss a constant and its table entry being renumbered together.
        EXPECT_EQ(c.value, c.code);
        EXPECT_STREQ(c.text, zeltoerror(c.code)) << c.code;
    }
}

TEST(ErrorText, UnnamedCodesAndHttpStatusesShareTheTable) {
    EXPECT_STREQ("select() failed", zeltoerror(-100));
    EXPECT_STREQ("SOCKS: connection refused", zeltoerror(-175));
    EXPECT_STREQ("Couldn't write account file", zeltoerror(-213));
    EXPECT_STREQ("a /proc entry was not parsed correctly", zeltoerror(-235));
    EXPECT_STREQ("pipe() failed", zeltoerror(-237));
    // Positive numbers are HTTP statuses and negative ones the runtime's own codes, so the two
    // ranges can't collide in one table.
    EXPECT_STREQ("HTTP file not found", zeltoerror(404));
    EXPECT_STREQ("HTTP proxy authentication failure", zeltoerror(407));
    EXPECT_STREQ("HTTP range request error", zeltoerror(416));
    EXPECT_STREQ("HTTP gateway timeout", zeltoerror(504));
}

TEST(ErrorText, CodesWithoutATextUseTheDefaultForm) {
    EXPECT_EQ(-220, ERR_DUPLICATE);
    EXPECT_EQ(-236, ERR_STATFS);
    // A code may have a constant and still no text; it then prints like an unknown number.
    EXPECT_STREQ("Error -220", zeltoerror(ERR_DUPLICATE));
    EXPECT_STREQ("Error -236", zeltoerror(ERR_STATFS));
    EXPECT_STREQ("Error -1000", zeltoerror(-1000));
    EXPECT_STREQ("Error 1", zeltoerror(1));
    // The smallest int is written as a subtraction because 2147483648 doesn't fit an int literal.
    // It also gives the longest default text, 17 characters.
    EXPECT_STREQ("Error -2147483648", zeltoerror(-2147483647 - 1));
}

TEST(ErrorText, TableHoldsExactlyOneHundredThirtyTwoTexts) {
    int with_text = 0;
    // Scans 901 codes, wide enough for the negative codes and the HTTP statuses tested above. A
    // text counts as real when it differs from the default form, so adding or dropping one changes
    // the total.
    for (int code = -300; code <= 600; code++) {
        const char* text = zeltoerror(code);
        std::string fallback = "Error " + std::to_string(code);
        if (fallback != text) with_text++;
    }
    // 131 of the runtime's codes and the wrapper's command failure without a code.
    EXPECT_EQ(132, with_text);
    EXPECT_EQ(-240, ERR_COMMAND_FAILED);
    EXPECT_STREQ("command failed without an error code", zeltoerror(ERR_COMMAND_FAILED));
    // Gaps in the numbering have no text of their own.
    for (int gap : {-135, -141, -142, -164, -177, -188, -207, -214, -215, -219, -221, -228,
                    -233, -234, -238, 405, 505}) {
        // Gaps are tested one by one because the total alone would still fit if one text were lost
        // and another appeared in a gap.
        EXPECT_EQ("Error " + std::to_string(gap), zeltoerror(gap));
    }
}

TEST(ErrorText, DefaultFormIsOneStaticBufferOverwrittenByTheNextCall) {
    const char* first = zeltoerror(-1000);
    // The copy has to be made before the second call, which overwrites what first points to.
    std::string copy = first;
    const char* second = zeltoerror(-2000);
    // Compares the pointers, not the texts: both calls return the same buffer.
    EXPECT_EQ(first, second);
    EXPECT_EQ("Error -1000", copy);
    EXPECT_STREQ("Error -2000", first);
    // A code with a text of its own leaves the buffer alone.
    zeltoerror(ERR_MALLOC);
    EXPECT_STREQ("Error -2000", first);
}
