/* Running one request in the privileged tool, for applications (C and C++).
 *
 * Calling order for one request:
 *   1. KestrinRunRequestInTool with the tool's URL, the caller's authorization, the request and a
 *      response slot that holds NULL;
 *   2. when it returns 0 and the slot is not NULL: KestrinResponseError gives the command's status;
 *   3. read whatever else the command put into the response;
 *   4. close the response's descriptors: KestrinCloseDescriptors(CFDictionaryGetValue(response,
 *      kKestrinDescriptorKey));
 *   5. CFRelease the response.
 *
 * The routine does not touch SIGPIPE: an application that does not ignore it can be ended by it when
 * the tool goes away early. Ignore it (signal(SIGPIPE, SIG_IGN)) before running requests. */
#ifndef KESTRIN_CLIENT_H
#define KESTRIN_CLIENT_H

#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/MacErrors.h> /* coreFoundationUnknownErr, paramErr, memFullErr */
#include <Security/Authorization.h>

#include "client/kestrin_tool_copy.h"  /* trusted tool copies and the folder probes */
#include "plist/pl_utilities.h"        /* kPLWrongTypeErr, a possible result of the exchange */
#include "protocol/kestrin_protocol.h" /* KestrinCloseDescriptors and the reserved response keys */
#include "protocol/kestrin_status.h"   /* kKestrinBadInvocationErr .. kKestrinToolFailedErr (5361-5364) */

#define KESTRIN_CLIENT_EXPORT extern __attribute__((visibility("default")))

CF_EXTERN_C_BEGIN

/* Starts the executable that toolURL names (resolved against the URL's base, at most 1024 bytes with
 * the terminating NUL) as a child whose descriptors 0 and 1 are one end of a fresh UNIX stream socket,
 * writes the authorization's 32-byte external form and the request, half-closes, reads the response
 * with its descriptors and waits for the child.
 *
 * Result 0: the tool exited with status 0. *response holds the response (one reference; every
 * descriptor of its descriptor list is open in the caller and belongs to the caller), or is still NULL
 * when the tool exited with 0 without answering. Any other result: a platform status, an errno value,
 * a protocol error, or one of the tool codes 5361-5364 decoded from the exit status; *response is NULL
 * and no descriptor of a response stays open. A NULL response pointer gives paramErr, and nothing is
 * started.
 *
 * The caller's descriptors 0, 1 and 2 may be closed: the socket is kept off them, and the caller's
 * descriptors are left as they were. The caller's end of the socket is close-on-exec. */
KESTRIN_CLIENT_EXPORT OSStatus KestrinRunRequestInTool(CFURLRef toolURL, AuthorizationRef authorization,
                                                       CFDictionaryRef request,
                                                       CFDictionaryRef *response) CF_NOEXCEPT;

/* The command's status: the 32-bit signed number under kKestrinErrorNumberKey, or
 * coreFoundationUnknownErr when the response is NULL, the key is absent, or its value is no number that
 * converts to a 32-bit signed integer without loss. The response is only read. */
KESTRIN_CLIENT_EXPORT OSStatus KestrinResponseError(CFDictionaryRef response) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
