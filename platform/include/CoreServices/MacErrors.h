/* Status codes of the platform that Kestrin's layers return or test for. */
#ifndef KESTRIN_MACERRORS_H
#define KESTRIN_MACERRORS_H

#include <MacTypes.h>

enum {
    paramErr = -50,                  /* an argument is wrong */
    memFullErr = -108,               /* out of memory */
    dupFNErr = -48,                  /* the file already exists */
    fnfErr = -43,                    /* file not found */
    dirNFErr = -120,                 /* folder not found */
    permErr = -54,                   /* permission denied */
    ioErr = -36,                     /* input/output error */
    nsvErr = -35,                    /* no such volume: the domain has no place on this system */
    dskFulErr = -34,                 /* the volume is full */
    bdNamErr = -37,                  /* a bad file name: too long, empty, "." or "..", or holding '/' */
    tmfoErr = -42,                   /* too many files open */
    vLckdErr = -46,                  /* the volume is read-only */
    fBsyErr = -47,                   /* busy: a folder that is not empty, a file in use */
    afpAccessDenied = -5000,         /* access denied by the item's permissions */
    buffersTooSmall = -607,          /* the caller's buffer is too small */
    notAFileErr = -1302,             /* a folder where a file was expected */
    errFSNotAFolder = -1407,         /* a file where a folder was expected */
    coreFoundationUnknownErr = -4960 /* a CoreFoundation call returned null or false */
};

#endif
