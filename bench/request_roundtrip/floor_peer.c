/* The floor of the request round trip: a static program that does the least a tool can do. It reads
 * the 32-byte form and one length-prefixed message from standard input and writes a fixed
 * length-prefixed reply to standard output. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ReadExactly(int fd, void *buffer, size_t count) {
    char *position = buffer;
    while (count > 0) {
        ssize_t n = read(fd, position, count);
        if (n <= 0) return -1;
        position += n;
        count -= (size_t)n;
    }
    return 0;
}

static const char kReply[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>com.quellon.vrk.Ambervale.Kestrin.ErrorNumber</key>\n\t<integer>0</integer>\n"
    "</dict>\n</plist>\n";

int main(void) {
    char form[32];
    uint32_t length;
    static char message[1 << 20];
    if (ReadExactly(0, form, sizeof form) != 0 || ReadExactly(0, &length, sizeof length) != 0) return 4;
    if (length == 0 || length > sizeof message || ReadExactly(0, message, length) != 0) return 4;

    char reply[4 + sizeof kReply];
    uint32_t replyLength = sizeof kReply - 1;
    memcpy(reply, &replyLength, sizeof replyLength);
    memcpy(reply + 4, kReply, replyLength);
    if (write(1, reply, 4 + replyLength) != (ssize_t)(4 + replyLength)) return 4;
    return 0;
}
