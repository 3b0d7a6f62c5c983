// kestrin-tool: serves one request of the client on its standard input and output, then exits with a
// status of 0 to 4. Nothing runs before main: the reset of inherited state comes before anything
// reads the environment.
#include <unistd.h>

#include "commands/power_command.h"
#include "protocol/kestrin_status.h"
#include "tool/kestrin_tool.h"

int main(int argc, char **argv) {
    // Before anything else touches the process: a privileged launch hands its authorization over
    // through state that the reset would clear.
    AuthorizationRef launchAuthorization = KestrinFetchLaunchAuthorization();
    OSStatus err = KestrinScrubInheritedState(kKestrinKeepStandardDescriptors, argv);
    if (err == noErr) err = KestrinIgnoreSigPipe();
    if (err == noErr) err = KestrinServeTool(0, 1, launchAuthorization, HandlePowerCommand, argc, argv);
    const int status = KestrinErrorToExitStatus(err);
#if defined(__SANITIZE_ADDRESS__)
    return status;  // the normal exit runs the leak check
#else
    // The response went out with write(2) and nothing is buffered: the exit handlers of the run-time
    // libraries would only tidy up what the kernel is about to reclaim.
    _exit(status);
#endif
}
