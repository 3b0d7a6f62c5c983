/* Status codes of the platform that Kestrin's layers return or test for. */
#ifndef KESTRIN_MACERRORS_H
#define KESTRIN_MACERRORS_H

#include <MacTypes.h>

enum {
    paramErr = -50,                   /* an argument is wrong */
    memFullErr = -108,                /* out of memory */
    dupFNErr = -48,                   /* the file already exists */
    fnfErr = -43,                     /* file not found */
    dirNFErr = -120,                  /* folder not found */
    permErr = -54,                    /* permission denied */
    ioErr = -36,                      /* input/output error */
    coreFoundationUnknownErr = -4960  /* a CoreFoundation call returned null or false */
};

#endif
