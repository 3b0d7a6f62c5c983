/* The CoreServices stand-in: status codes (File and Folder Manager calls come with the client). */
#ifndef KESTRIN_CORESERVICES_H
#define KESTRIN_CORESERVICES_H

#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/MacErrors.h>

#endif
