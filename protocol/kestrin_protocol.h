/* The tool's wire protocol: exact reads and writes, the stream pump, length-prefixed XML property-list
 * messages and the passing of open descriptors after a message. */
#ifndef KESTRIN_PROTOCOL_H
#define KESTRIN_PROTOCOL_H

#include <CoreFoundation/CoreFoundation.h>
#include <stddef.h>

CF_EXTERN_C_BEGIN

/* Reserved keys of a message dictionary. */
#define kKestrinDescriptorKey CFSTR("com.quellon.vrk.Ambervale.Kestrin.FDs")
#define kKestrinErrorNumberKey CFSTR("com.quellon.vrk.Ambervale.Kestrin.ErrorNumber")

enum {
    kKestrinMaxMessageBytes = 1048576, /* most XML bytes a reader accepts in one message */
    kKestrinPumpBufferBytes = 65536,   /* the pump's one buffer */
    kKestrinDescriptorMarker = 'D'     /* the data byte of every descriptor transfer */
};

OSStatus KestrinReadExactly(int fd, void *buffer, size_t count, size_t *bytesRead) CF_NOEXCEPT;
OSStatus KestrinWriteExactly(int fd, const void *buffer, size_t count, size_t *bytesWritten) CF_NOEXCEPT;
OSStatus KestrinPumpStream(int sourceFd, int destinationFd) CF_NOEXCEPT;
/* *dictionary is set to null first, so it is null after every failure. */
OSStatus KestrinReadPlist(int fd, CFDictionaryRef *dictionary) CF_NOEXCEPT;
OSStatus KestrinWritePlist(CFPropertyListRef plist, int fd) CF_NOEXCEPT;
OSStatus KestrinSendDescriptor(int socketFd, int fdToSend) CF_NOEXCEPT;
OSStatus KestrinReceiveDescriptor(int socketFd, int *receivedFd) CF_NOEXCEPT;
void KestrinCloseDescriptors(CFTypeRef descriptorList) CF_NOEXCEPT;
OSStatus KestrinSendMessage(CFDictionaryRef dictionary, int socketFd) CF_NOEXCEPT;
/* *dictionary is written only on success; after a failure every descriptor received is closed. */
OSStatus KestrinReceiveMessage(int socketFd, CFDictionaryRef *dictionary) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
