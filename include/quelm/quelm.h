/* Quelm's C interface: lossless compression and restoration of one file, one
 * file descriptor or one memory buffer, from C or any language that calls C.
 *
 *     #include <quelm/quelm.h>
 *
 *     quelm_options options;
 *     quelm_result result;
 *     quelm_options_init(&options);
 *     options.model_size = 3;
 *     if (quelm_compress_file("notes.txt", "notes.qlm", &options, &result) != QUELM_OK)
 *         fprintf(stderr, "%s\n", result.message);
 *
 * Every function returns a status, and on failure fills result->message with
 * a complete message for a user. No function prints anything, ends the
 * process or lets a C++ exception out. The functions keep no state between
 * calls, so several runs may go on at once on different threads.
 *
 * Link with -lquelm (pkg-config quelm, or quelm::quelm with CMake). */
#ifndef QUELM_H
#define QUELM_H

#include <stddef.h>
#include <stdint.h>

#include "quelm/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum quelm_status {
    QUELM_OK = 0,
    QUELM_DAMAGED = 1,          /* the compressed data was not written by a Quelm compressor, or was changed since */
    QUELM_IO = 2,               /* a file could not be opened, read, written or closed, or changed during the run */
    QUELM_TOO_LARGE = 3,        /* the input is 4 GiB or longer and any_input is 0 */
    QUELM_MEMORY = 4,           /* working memory could not be allocated (a larger model size needs more) */
    QUELM_REFUSED = 5,          /* the request cannot be served: an output that is the input file, a pipe as
                                   input without any_input */
    QUELM_EXISTS = 6,           /* the output exists and replace_output is 0 */
    QUELM_INVALID_ARGUMENT = 7, /* a null pointer, a model size outside 1 to 10, a negative descriptor, or
                                   options of an unknown size */
    QUELM_INTERNAL = 8          /* an unexpected error inside the library */
} quelm_status;

/* A short English text for a status ("damaged compressed data", ...); a text
 * for unknown values too. The text is static: never free it. */
QUELM_API const char* quelm_status_text(quelm_status status);

/* Called as the run goes on with the bytes done out of the total: input bytes
 * read when compressing, restored bytes written when restoring. `done` only
 * grows, except that it starts again from 0 when a compression is coded a
 * second time (see quelm_result.fell_back). Calls never overlap, but they may
 * come from a worker thread of the library rather than from the calling
 * thread. Keep the callback short. */
typedef void (*quelm_progress_fn)(uint64_t done, uint64_t total, void* user);

typedef struct quelm_options {
    /* sizeof(quelm_options), set by quelm_options_init. Later versions may add
     * members at the end. The library refuses (QUELM_INVALID_ARGUMENT) a size
     * smaller than any it knows and any size larger than its own struct, and
     * never reads past its own members: a struct left uninitialised is refused
     * rather than read beyond, and a caller built against a later header needs
     * a library at least as recent. */
    size_t size;
    /* Compressing: 1 to 10; the input is coded in chunks of 2^(model_size + 18)
     * bytes, larger chunks compress better and need more memory. Restoring
     * ignores it. Default 5. */
    int model_size;
    /* Worker threads beside the coder: -1 (default) chooses from the
     * processors the process may run on, 0 codes on the calling thread alone.
     * The compressed data is the same in every case. */
    int threads;
    quelm_progress_fn progress; /* NULL (default): no progress calls */
    void* user;                 /* passed to progress as it is */
    /* Compressing: nonzero accepts inputs whose length cannot be measured
     * (pipes), read through a temporary file, and inputs of 4 GiB or more,
     * written as several compressed files one after another. Default 0. */
    int any_input;
    /* File functions: 0 refuses to replace an output that exists
     * (QUELM_EXISTS). Default 1. */
    int replace_output;
    /* Where temporary files go; NULL or "" (default): $TMPDIR, else /tmp. */
    const char* temporary_directory;
    /* Compressing: 0 (default) one compressed file (or, with any_input,
     * members of 4294967295 bytes for an input of 4 GiB or more); above 0,
     * members of this many bytes, rounded up to whole chunks, compressed
     * and restored on several threads at once (see Options::member_size in
     * quelm.hpp). */
    uint64_t member_size;
} quelm_options;

/* Sets every member to its default, `size` included. */
QUELM_API void quelm_options_init(quelm_options* options);

/* How restoring checked the data. */
typedef enum quelm_check {
    QUELM_CHECK_EMPTY = 0,   /* the original was empty: nothing to check */
    QUELM_CHECK_ABSENT = 1,  /* no check value followed the coded data: the restored data is unverified */
    QUELM_CHECK_VERIFIED = 2 /* the restored data matched its check value */
} quelm_check;

/* What a run did. Every function that takes one fills it completely, also on
 * failure (then the counts are 0 and message says what went wrong). */
typedef struct quelm_result {
    uint64_t read;    /* bytes of input used */
    uint64_t written; /* bytes of output */
    uint64_t members; /* complete compressed files, one after another, in the compressed data */
    int check;        /* restoring: a quelm_check, the weakest of the members */
    int fell_back;    /* compressing: the input was coded a second time with the fast coder */
    /* The failure message, "" on success; cut to fit (always NUL-terminated). */
    char message[512];
    /* File functions: what could not be carried over to the output (the
     * input's permissions, times, owner), one message a line; the run itself
     * succeeded. "" when there is nothing to say. Cut to fit. */
    char warnings[512];
} quelm_result;

/* Buffers. The output is allocated with malloc and is the caller's to release
 * with quelm_free (or free); on failure *out is NULL and *out_size 0. `data`
 * may be NULL when `size` is 0. `options` may be NULL for the defaults, and
 * `result` NULL when it is not wanted. */
QUELM_API quelm_status quelm_compress_buffer(const void* data, size_t size, void** out, size_t* out_size,
                                             const quelm_options* options, quelm_result* result);
QUELM_API quelm_status quelm_restore_buffer(const void* data, size_t size, void** out, size_t* out_size,
                                            const quelm_options* options, quelm_result* result);
QUELM_API void quelm_free(void* buffer);

/* Files. The output is created or replaced, only by a complete result: it is
 * written to a temporary file beside it which replaces it when the run has
 * succeeded; where no temporary file can be made, the run is refused rather
 * than writing an existing file in place. Devices and FIFOs are written
 * through the descriptor that was opened and checked; links and FIFOs of
 * another user in a shared sticky directory are not used (as for
 * quelm::compress_file). It gets the input's permission bits and times. */
QUELM_API quelm_status quelm_compress_file(const char* input, const char* output, const quelm_options* options,
                                           quelm_result* result);
QUELM_API quelm_status quelm_restore_file(const char* input, const char* output, const quelm_options* options,
                                          quelm_result* result);
/* Restores the compressed file and checks it, writing nothing. */
QUELM_API quelm_status quelm_test_file(const char* input, const quelm_options* options, quelm_result* result);

/* Open file descriptors, read until their end and written from their current
 * position; neither is closed. Messages name them "fd N". After a failed
 * run, what was written to the output stays there. */
QUELM_API quelm_status quelm_compress_fd(int input, int output, const quelm_options* options,
                                         quelm_result* result);
QUELM_API quelm_status quelm_restore_fd(int input, int output, const quelm_options* options, quelm_result* result);

/* Streams: data restored or compressed from pieces of any size given one
 * after another, with the output taken in pieces into the caller's room, in
 * memory bounded by the model size (as quelm::RestoreStream and
 * quelm::CompressStream in quelm/stream.hpp, which say more). The work runs
 * on threads of the library; the progress callback may be called from them.
 *
 *     quelm_stream* stream;
 *     if (quelm_restore_stream_new(&options, &stream, &result) != QUELM_OK) ...
 *     int ended = 0;
 *     while (!ended) {
 *         const void* in = piece; size_t in_size = piece_size;   (next piece, or none)
 *         void* out = buffer; size_t out_size = sizeof buffer;
 *         if (quelm_stream_code(stream, &in, &in_size, &out, &out_size, last, &ended, &result) != QUELM_OK) ...
 *         (the bytes from buffer up to out are output; in and in_size are what was not taken)
 *     }
 *     quelm_stream_free(stream);
 *
 * A stream is used from one thread at a time. */
typedef struct quelm_stream quelm_stream;

/* Starts restoring compressed data of any number of members. `options` may
 * be NULL; threads and progress apply (done: restored bytes, total: the
 * lengths that the members read so far state). On success *stream is the
 * new stream, to be released with quelm_stream_free; on failure it is NULL. */
QUELM_API quelm_status quelm_restore_stream_new(const quelm_options* options, quelm_stream** stream,
                                                quelm_result* result);

/* quelm_compress_stream_new's `length` for an input whose length is not
 * known before: the input is then held (in memory up to half a chunk, then
 * in a temporary file in options->temporary_directory) until its end. */
#define QUELM_LENGTH_UNKNOWN UINT64_MAX

/* Starts compressing an input of `length` bytes (or QUELM_LENGTH_UNKNOWN)
 * into exactly what quelm_compress_buffer gives for the whole input with
 * the same options. With the length known, compressed bytes come out as the
 * coding goes. A length of 4 GiB or more needs member_size
 * (QUELM_TOO_LARGE); an unknown one more than that needs any_input or
 * member_size. */
QUELM_API quelm_status quelm_compress_stream_new(uint64_t length, const quelm_options* options,
                                                 quelm_stream** stream, quelm_result* result);

/* Takes bytes from *in (*in_size of them) and puts output bytes at *out
 * (room for *out_size), moving the pointers past what was used and making
 * the sizes what is left. `end`: nonzero when *in holds the last of the
 * input (none at all is allowed). Returns when all of the input has been
 * taken and no output byte is ready, when the room is full, or when the
 * stream has ended: *ended is then 1 (else 0), the result is complete, and
 * every later call takes nothing and sets *ended again. `in` may point to
 * NULL when *in_size is 0, and `out` to NULL when *out_size is 0.
 * Restored bytes are unverified until *ended is 1: on QUELM_DAMAGED, drop
 * what was taken of the member. After a failure every later call fails the
 * same way. `result`, which may be NULL, gets the bytes taken and given so
 * far, or the failure. A stream whose input was refused for its length
 * (more than the length given, or an end before it) fails with QUELM_REFUSED. */
QUELM_API quelm_status quelm_stream_code(quelm_stream* stream, const void** in, size_t* in_size, void** out,
                                         size_t* out_size, int end, int* ended, quelm_result* result);

/* Stops a stream's work if it has not ended and releases it. NULL is allowed. */
QUELM_API void quelm_stream_free(quelm_stream* stream);

/* The library's version: "1.6.0" and 10600 (major * 10000 + minor * 100 + patch). */
QUELM_API const char* quelm_version_string(void);
QUELM_API unsigned quelm_version_number(void);

#ifdef __cplusplus
}
#endif

#endif
