/* IOKit status codes. */
#ifndef KESTRIN_IOKIT_IORETURN_H
#define KESTRIN_IOKIT_IORETURN_H

/* Gives the power event calls one signed result type, in which zero is success and each failure a
   distinct negative value. */
typedef int kern_return_t;
typedef kern_return_t IOReturn;

#define kIOReturnSuccess 0
/* The hexadecimal literal exceeds a 32-bit int, so the cast makes it negative, here -536870212; a
   test for results above zero would miss every failure. */
#define kIOReturnError ((IOReturn)0xE00002BC)
#define kIOReturnNoMemory ((IOReturn)0xE00002BD)
#define kIOReturnNoResources ((IOReturn)0xE00002BE)
#define kIOReturnNotPrivileged ((IOReturn)0xE00002C1)
#define kIOReturnBadArgument ((IOReturn)0xE00002C2)
#define kIOReturnUnsupported ((IOReturn)0xE00002C7)
#define kIOReturnIOError ((IOReturn)0xE00002CA)
#define kIOReturnBusy ((IOReturn)0xE00002D5)
#define kIOReturnNotPermitted ((IOReturn)0xE00002E2)
#define kIOReturnNotFound ((IOReturn)0xE00002F0)

#endif
