// Error codes: 0 for success, negative values for failures. Their texts: zeltoerror().
#ifndef HAVREL_LIB_ERROR_NUMBERS_H
#define HAVREL_LIB_ERROR_NUMBERS_H

#define ZELTO_SUCCESS 0
#define ERR_MALLOC -101
#define ERR_WRITE -103
#define ERR_FREAD -104
#define ERR_FWRITE -105
#define ERR_FOPEN -108
#define ERR_RENAME -109
#define ERR_UNLINK -110
#define ERR_OPENDIR -111
#define ERR_XML_SYNTAX -112
#define ERR_NULL_POINTER -116
#define ERR_BUFFER_OVERFLOW -118
#define ERR_OPEN -121
#define ERR_BAD_FORMAT -126
#define ERR_GETRUSAGE -132
#define ERR_FGETS -139
#define ERR_READDIR -143
#define ERR_SHMGET -144
#define ERR_SHMCTL -145
#define ERR_SHMAT -146
#define ERR_FORK -147
#define ERR_EXEC -148
#define ERR_NOT_EXITED -149
#define ERR_SOCKET -153
#define ERR_FCNTL -154
#define ERR_NOT_FOUND -161
#define ERR_INVALID_PARAM -178
#define ERR_BIND -180
#define ERR_TIMEOUT -182
#define ERR_MKDIR -192
#define ERR_ALREADY_RUNNING -194
#define ERR_IN_PROGRESS -204
#define ERR_FFLUSH -216
#define ERR_FSYNC -217
#define ERR_TRUNCATE -218
#define ERR_DUPLICATE -220
#define ERR_CHOWN -223
#define ERR_RMDIR -227
#define ERR_STATFS -236
// A command ended with a non-zero exit status or by a signal and said no more about why.
#define ERR_COMMAND_FAILED -240

// The text of an error code. A code without a text of its own is formatted as "Error %d" into
// one static 128-byte buffer that the next such call overwrites (not safe from two threads).
const char* zeltoerror(int code);

#endif
