/* The dynamic loader's query for the running executable's path. */
#ifndef KESTRIN_MACHO_DYLD_H
#define KESTRIN_MACHO_DYLD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the path of the running executable, NUL-terminated, into buf and returns 0, leaving *bufsize
 * alone. When *bufsize is too small (0 asks for the size) it stores the size needed, NUL included, and
 * returns -1 without writing buf. When there is no path to give (the kernel cannot name the file, or
 * its path exceeds 64 KiB) it stores 0 and returns -1.
 * The path is the kernel's text for the running file: symbolic links resolved, and " (deleted)"
 * appended when the file was unlinked after it was started. */
int _NSGetExecutablePath(char *buf, uint32_t *bufsize)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
