/* The tool's command procedure: schedule or cancel one timed power event, or "Install". */
#ifndef KESTRIN_POWER_COMMAND_H
#define KESTRIN_POWER_COMMAND_H

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Authorization.h>

CF_EXTERN_C_BEGIN

OSStatus HandlePowerCommand(AuthorizationRef authorization, CFDictionaryRef request,
                            CFDictionaryRef *response) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
