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

/* The library's version: "1.6.0" and 10600 (major * 10000 + minor * 100 + patch). */
QUELM_API const char* quelm_version_string(void);
QUELM_API unsigned quelm_version_number(void);

#ifdef __cplusplus
}
#endif

#endif
