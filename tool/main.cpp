// kestrin-tool: serves one request of the client on its standard input and output, then exits with a
// status of 0 to 4. Nothing runs before main: the reset of inherited state comes before anything
// reads the environment.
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
    return KestrinErrorToExitStatus(err);
}
