/* The CoreServices stand-in: status codes, the File Manager, the Folder Manager and UpTime. */
#ifndef KESTRIN_CORESERVICES_H
#define KESTRIN_CORESERVICES_H

#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/DriverServices.h>
#include <CoreServices/Files.h>
#include <CoreServices/Folders.h>
#include <CoreServices/MacErrors.h>

#endif
