/* The dynamic loader's query for the running executable's path. */
#ifndef KESTRIN_MACHO_DYLD_H
#define KESTRIN_MACHO_DYLD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the path of the running executable, NUL-terminated, into buf and returns 0. When *bufsize
 * is too small (0 asks for the size) it stores the size needed, NUL included, and returns -1. */
int _NSGetExecutablePath(char *buf, uint32_t *bufsize)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
