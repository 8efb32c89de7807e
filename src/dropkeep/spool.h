// The spool copy: the message read once from standard input, headed by its
// From line and escaped, in a temporary file that every delivery reads back.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>
#include <sysexits.h>

namespace dropkeep {

// The line pieces of the message: a piece ends after a newline or after
// PIECE_MAX bytes, and only its first bytes decide the "From " escape.
constexpr size_t LINE_SIZE = 2048;
constexpr size_t PIECE_MAX = LINE_SIZE - 1;
// Standard input moves in chunks this large; the bytes written are the same
// as with 2048-byte pieces.
constexpr size_t CHUNK_SIZE = 256 * 1024;
constexpr int SPOOL_IOV_COUNT = 1024;
// The longest sender a From line takes.
constexpr size_t SENDER_MAX = 255;

// The spool copy is written by gathering the spans of the input buffer and
// the escapes between them, so the body is copied once, by the kernel. The
// writes are not checked one by one: the first failure is kept for the final
// flush to report.
struct spool_copy {
    int fd = 0; // set when the file is opened; zero keeps the state in .bss
    iovec pending[SPOOL_IOV_COUNT] = {};
    int pending_count = 0;
    int write_errno = 0;
    bool transport = false; // a run the spooler ends exits with EX_TEMPFAIL, not 1
    size_t read_ahead = 0;  // input bytes already read, at the start of `input`
    unsigned char input[CHUNK_SIZE] = {};
};

// The exit status of a run that the spooler or the delivery ends.
inline int fatal_status(const spool_copy &spool)
{
    return spool.transport ? EX_TEMPFAIL : 1;
}
// Makes the spool copy's file; ends the run when it cannot.
void spool_create(spool_copy &spool, int verbose);
// Queues bytes that must stay in place until the next flush.
void spool_write(spool_copy &spool, const void *data, size_t size);
void spool_flush(spool_copy &spool);
// Copies the message from input with the escape and a final newline.
void spool_body(spool_copy &spool, int input);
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
// Writes the whole entry and hands the copy back at its first byte; ends the
// run when the message cannot be spooled. The From line names `sender`, or
// when it is null the sender of the transport's envelope line (with
// `envelope`), or else the login name of the real user ID.
void spool_message(spool_copy &spool, const char *sender, bool envelope);
// False when the copy cannot be rewound to its first byte.
bool spool_rewind(const spool_copy &spool);
// Reads the copy back from where it stands, as read(2) does.
ssize_t spool_read(const spool_copy &spool, void *buffer, size_t size);

} // namespace dropkeep
