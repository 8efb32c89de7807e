// The spool copy: the message read once from standard input, headed by its
// From line and escaped, in a temporary file that every delivery reads back.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

namespace dropkeep {

// Standard input moves in chunks this large; the bytes written are the same
// as with 2048-byte line pieces.
constexpr size_t CHUNK_SIZE = 256 * 1024;
// The longest sender a From line takes.
constexpr size_t SENDER_MAX = 255;

constexpr int SPOOL_SPAN_COUNT = 1024;

struct run_policy;

// The spool copy: its file, and the input buffer that standard input is
// read through with the spans of it (and of the escapes between them) that
// are queued for the next gathered write, so the body is copied once, by the
// kernel. The writes are not checked one by one: the first failure is kept
// for the end of the spooling to report. It is large: a process keeps one,
// in static storage.
struct spool_copy {
    int fd = -1;
    int write_errno = 0;
    int span_count = 0; // spans queued for the next write
    iovec spans[SPOOL_SPAN_COUNT];
    unsigned char input[CHUNK_SIZE];
};

// What became of the spooling. Every result but `ready` ends the run; errno
// says why.
enum class spool_result {
    ready,            // the whole entry is in the copy, which is at its first byte
    no_name,          // no fresh name for a named copy
    not_created,      // the copy's file could not be made
    input_unreadable, // standard input ended with a read error
    no_local_time,    // the date of the From line could not be had
    not_written,      // the copy refused part of the entry
    not_rewound,      // the copy could not be put back at its first byte
};

// Writes the report of a spooling that failed, with errno's text where it
// tells why.
void report_spool_failure(spool_result result);

// Makes the spool copy's file, named or not as the policy says.
spool_result spool_create(spool_copy &spool, const run_policy &policy);
// Copies the message from input with the escape and a final newline, after
// the first `carried` bytes of the input buffer, read from it already, and
// writes out all of it. False when the input cannot be read.
bool spool_body(spool_copy &spool, int input, size_t carried);
// True when the sender can stand in the From line as it is: at most
// SENDER_MAX bytes, none of them a space, a control byte (C0 or C1) or DEL.
bool sender_valid(const char *sender, size_t length);
// The sender the From line names for a valid one: the null sender, "<>" or
// an empty word, is MAILER-DAEMON.
const char *sender_name(const char *sender);
// Any sender as the From line can hold it in one word, for a transport,
// which must not have a valid address refused: its first SENDER_MAX bytes,
// each one at or below a space, DEL or a C1 control byte written as "_",
// in `word`. The sender the From line names, as sender_name gives it.
const char *sender_word(const char *sender, size_t length, char (&word)[SENDER_MAX + 1]);
// Writes the whole entry and hands the copy back at its first byte. The From
// line names `sender`, or when it is null the sender of the envelope line
// (where the policy says the message has one), or else the login name of the
// real user ID.
spool_result spool_message(spool_copy &spool, const char *sender, const run_policy &policy);
// False when the copy cannot be rewound to its first byte.
bool spool_rewind(const spool_copy &spool);
// Reads the copy back from where it stands, as read(2) does.
ssize_t spool_read(const spool_copy &spool, void *buffer, size_t size);

} // namespace dropkeep
