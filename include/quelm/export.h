/* Marks the functions and classes that the shared library exports; everything
 * else in it is compiled with hidden visibility. For C and C++. */
#ifndef QUELM_EXPORT_H
#define QUELM_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define QUELM_API __attribute__((visibility("default")))
#else
#define QUELM_API
#endif

#endif
