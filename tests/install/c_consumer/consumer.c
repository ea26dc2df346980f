/* Uses the installed library from C: a buffer and a file round trip, a
 * damaged buffer, a bad model size, and the status texts and version.
 *   consumer SCRATCH_DIRECTORY */
#include <quelm/quelm.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

/* Reports a false condition and carries on, so one run shows later failures too; main turns the
   count into the exit status. The condition is evaluated once, and many uses hold the library call
   itself, so the macro must not be compiled away. */
#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

struct progress_log {
    unsigned calls;
    uint64_t done;
    uint64_t total;
};

static void on_progress(uint64_t done, uint64_t total, void* user) {
    struct progress_log* log = user;
    ++log->calls;
    log->done = done;
    log->total = total;
}

/* Returns the file's bytes in a malloc buffer the caller frees, or NULL on failure. The size is
   set once the length is known, even if reading then fails, so the result must be checked first. */
static unsigned char* read_whole(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    long n;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        /* The extra byte keeps the request above zero, since malloc(0) may return NULL and an
           empty file would look like a failure. */
        data = malloc((size_t)n + 1);
        if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
            free(data);
            data = NULL;
        }
        *size = (size_t)n;
    }
    fclose(f);
    return data;
}

int main(int argc, char** argv) {
    static char text[60000];
    size_t length = 0;
    quelm_options options;
    quelm_result result;
    struct progress_log log = {0, 0, 0};
    void* packed = NULL;
    size_t packed_size = 0;
    void* restored = NULL;
    size_t restored_size = 0;
    char in_path[4096], packed_path[4096], back_path[4096];
    int i;

    if (argc != 2) return 2;
    /* Each line takes 33 or 34 characters, so 64 spare bytes hold it and its terminator, which the
       next line overwrites. The line numbers stay within 0 to 40 and repeat, so the text
       compresses well. */
    while (length + 64 < sizeof text)
        length += (size_t)sprintf(text + length, "a program in C compresses line %d\n", (int)(length / 64 % 41));

    /* A buffer there and back, with progress. */
    quelm_options_init(&options);
    CHECK(options.size == sizeof options && options.model_size == 5 && options.replace_output == 1);
    options.model_size = 1;
    options.progress = on_progress;
    options.user = &log;
    CHECK(quelm_compress_buffer(text, length, &packed, &packed_size, &options, &result) == QUELM_OK);
    CHECK(result.message[0] == '\0');
    CHECK(packed != NULL && packed_size > 0 && packed_size < length / 4);
    CHECK(result.read == length && result.written == packed_size);
    /* The last callback must report all input bytes as done. */
    CHECK(log.calls > 0 && log.done == length && log.total == length);
    CHECK(quelm_restore_buffer(packed, packed_size, &restored, &restored_size, NULL, &result) == QUELM_OK);
    CHECK(restored_size == length && memcmp(restored, text, length) == 0);
    CHECK(result.check == QUELM_CHECK_VERIFIED && result.members == 1);
    /* Released before the next call, which is expected to set restored to NULL and would lose the
       block. */
    quelm_free(restored);

    /* A cut buffer is damaged, with a message that says so. */
    CHECK(quelm_restore_buffer(packed, packed_size - 7, &restored, &restored_size, NULL, &result) == QUELM_DAMAGED);
    CHECK(strstr(result.message, "damaged") != NULL);
    CHECK(restored == NULL && restored_size == 0);
    /* The variable packed keeps its old value after this, so the NULL check below shows that a
       rejected call clears it. */
    quelm_free(packed);

    /* A model size outside 1 to 10. */
    options.model_size = 11;
    CHECK(quelm_compress_buffer(text, length, &packed, &packed_size, &options, &result) == QUELM_INVALID_ARGUMENT);
    CHECK(strstr(result.message, "model size 11") != NULL);
    CHECK(packed == NULL);

    /* A file there and back. */
    sprintf(in_path, "%.4000s/c-in.txt", argv[1]);
    sprintf(packed_path, "%.4000s/c-in.qlm", argv[1]);
    sprintf(back_path, "%.4000s/c-back.txt", argv[1]);
    {
        FILE* f = fopen(in_path, "wb");
        CHECK(f != NULL && fwrite(text, 1, length, f) == length && fclose(f) == 0);
    }
    quelm_options_init(&options);
    options.model_size = 2;
    CHECK(quelm_compress_file(in_path, packed_path, &options, &result) == QUELM_OK);
    CHECK(result.read == length);
    CHECK(quelm_test_file(packed_path, NULL, &result) == QUELM_OK && result.check == QUELM_CHECK_VERIFIED);
    CHECK(quelm_restore_file(packed_path, back_path, NULL, &result) == QUELM_OK);
    {
        size_t back_size = 0;
        unsigned char* back = read_whole(back_path, &back_size);
        CHECK(back != NULL && back_size == length && memcmp(back, text, length) == 0);
        free(back);
    }
    /* The file at packed_path exists from the compression above, so the same call must now refuse. */
    options.replace_output = 0;
    CHECK(quelm_compress_file(in_path, packed_path, &options, &result) == QUELM_EXISTS);
    CHECK(strstr(result.message, packed_path) == result.message);

    /* Status texts, one for each code, and the version. */
    for (i = QUELM_OK; i <= QUELM_INTERNAL; ++i) {
        int j;
        const char* t = quelm_status_text((quelm_status)i);
        CHECK(t != NULL && t[0] != '\0');
        for (j = QUELM_OK; j < i; ++j) CHECK(strcmp(t, quelm_status_text((quelm_status)j)) != 0);
    }
    CHECK(strcmp(quelm_status_text((quelm_status)1000), "unknown status") == 0);
    CHECK(strcmp(quelm_version_string(), EXPECTED_VERSION) == 0);
    {
        char number[32];
        const unsigned v = quelm_version_number();
        /* The number packs major * 10000 + minor * 100 + patch: 10203 gives 1.2.3. */
        sprintf(number, "%u.%u.%u", v / 10000, v / 100 % 100, v % 100);
        CHECK(strcmp(number, EXPECTED_VERSION) == 0);
    }

    if (failures == 0) printf("C: %zu bytes there and back\n", length);
    return failures == 0 ? 0 : 1;
}
