/* schedule-wake: wakes this machine SECONDS from now, on behalf of IDENTIFIER.
 *
 *     schedule-wake 3600 org.example.recorder
 *
 * Prints the wake-up's time (seconds since the epoch); exit status 0 when it is scheduled, 1 when not
 * (with the reason), 2 for a wrong command line. */
#include <kestrin/kestrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: schedule-wake SECONDS IDENTIFIER\n");
        return 2;
    }
    time_t when = time(NULL) + atol(argv[1]);
    KestrinStatus status = KestrinScheduleWake(when, argv[2], KESTRIN_WAKE);
    if (status != kKestrinStatusOK) {
        fprintf(stderr, "schedule-wake: %s (%d)\n", KestrinStatusDescription(status), (int)status);
        return 1;
    }
    printf("%lld\n", (long long)when);
    return 0;
}
