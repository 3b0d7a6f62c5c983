/* request-install: runs the "Install" command through the Kestrin tool at the path given on the command
 * line and prints the command's status.
 *
 *     request-install /usr/local/libexec/kestrin/kestrin-tool
 *
 * Exit status 0 when the tool ran the command and the command succeeded, 1 otherwise. */
#include <client/kestrin_client.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s TOOL-PATH\n", argv[0]);
        return 1;
    }

    /* A tool that ends early must show as an error code, not end this program. */
    signal(SIGPIPE, SIG_IGN);

    AuthorizationRef authorization = NULL;
    OSStatus status = AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &authorization);
    if (status != noErr) {
        fprintf(stderr, "request-install: AuthorizationCreate failed: %d\n", (int)status);
        return 1;
    }

    CFURLRef toolURL = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)argv[1],
                                                               (CFIndex)strlen(argv[1]), FALSE);
    const void *keys[] = {CFSTR("CommandName")};
    const void *values[] = {CFSTR("Install")};
    CFDictionaryRef request = CFDictionaryCreate(NULL, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
    int exitStatus = 1;
    if (toolURL == NULL || request == NULL) {
        fprintf(stderr, "request-install: out of memory\n");
    } else {
        /* 1. Run the request. */
        CFDictionaryRef response = NULL;
        status = KestrinRunRequestInTool(toolURL, authorization, request, &response);
        if (status != noErr) {
            fprintf(stderr, "request-install: the tool failed: %d\n", (int)status);
        } else if (response == NULL) {
            fprintf(stderr, "request-install: the tool exited without answering\n");
        } else {
            /* 2. The command's own status. */
            OSStatus commandStatus = KestrinResponseError(response);
            printf("Install: %d\n", (int)commandStatus);
            exitStatus = commandStatus == noErr ? 0 : 1;
            /* 3. Close the descriptors the response carries, 4. release it. */
            KestrinCloseDescriptors(CFDictionaryGetValue(response, kKestrinDescriptorKey));
            CFRelease(response);
        }
    }

    if (request != NULL) CFRelease(request);
    if (toolURL != NULL) CFRelease(toolURL);
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    return exitStatus;
}
