/* Kestrin for applications: schedule, cancel and list timed wake-ups (RTC wake events) of this machine.
 *
 *     #include <kestrin/kestrin.h>
 *
 *     KestrinStatus status = KestrinScheduleWake(time(NULL) + 3600, "org.example.recorder", NULL);
 *     if (status != kKestrinStatusOK)
 *         fprintf(stderr, "no wake-up: %s\n", KestrinStatusDescription(status));
 *
 * Build with `pkg-config --cflags --libs kestrin`, or find_package(Kestrin) and Kestrin::kestrin.
 *
 * Scheduling and cancelling need root, which the library gets from the set-user-ID helper that Kestrin
 * installs (kestrin-tool): each call runs one request in a trusted copy of it. When no trusted copy
 * exists yet, the library places one in the user's data folder and the helper's first run asks an
 * administrator, once, to make it trusted. Listing needs no privilege: it reads the event store.
 *
 * C99 and later, C++11 and later. The header includes only standard headers and declares only names
 * that begin with Kestrin, kKestrin or KESTRIN_. Every call is thread-safe and blocks until it is done;
 * none calls back, throws or keeps state between calls. A call never ends the application through
 * SIGPIPE: the signal is blocked in the calling thread while the helper runs, and one that the call
 * itself raised is discarded before the mask is restored. */
#ifndef KESTRIN_KESTRIN_H
#define KESTRIN_KESTRIN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
#define KESTRIN_NOEXCEPT noexcept
extern "C" {
#else
#define KESTRIN_NOEXCEPT
#endif

#define KESTRIN_API extern __attribute__((visibility("default")))

/* Every call's result. 0 is success; anything else is one of the constants below or another code of the
 * same kinds: an errno value (positive and small), Kestrin's own codes (5360 to 5401), a platform status
 * (negative), or a power-management status (0xE00002xx, negative as a 32-bit value).
 * KestrinStatusDescription puts any of them into words. */
typedef int32_t KestrinStatus;

enum {
    kKestrinStatusOK = 0,

    /* The call's own checks. */
    kKestrinStatusBadParameter = -50,  /* a NULL out-pointer, or an identifier or type not UTF-8 */
    kKestrinStatusNoMemory = 12,       /* ENOMEM: this process ran out of memory */
    kKestrinStatusToolNotFound = 5371, /* the helper is not installed where this library expects it */

    /* Getting the helper to run the request. */
    kKestrinStatusUnsafeFolder = 5370,            /* the user's folder for the helper's copy cannot hold a
                                                     set-user-ID program (nosuid, or no Unix owners) */
    kKestrinStatusToolDenied = 5362,              /* an administrator refused to make the user's copy
                                                     of the helper trusted (its first run) */
    kKestrinStatusToolCanceled = 5363,            /* the request for that consent was dismissed */
    kKestrinStatusToolFailed = 5364,              /* the helper could not run, or failed */
    kKestrinStatusAuthorizationDenied = -60005,   /* Authorization Services refused the authorization;
                                                     consent comes back as kKestrinStatusToolDenied */
    kKestrinStatusAuthorizationCanceled = -60006, /* Authorization Services' request was cancelled */

    /* The power-management service's answer to a schedule or cancel. */
    kKestrinStatusBadArgument = -536870206,       /* 0xE00002C2: the time is not in the future (or past the
                                                     year 9999), or the identifier is longer than 255 UTF-16
                                                     units or holds a control character */
    kKestrinStatusUnsupportedType = -536870201,   /* 0xE00002C7: a type other than the three below */
    kKestrinStatusTooManyWakes = -536870210,      /* 0xE00002BE: the caller already has 64 future wake-ups,
                                                     or 1024 are scheduled in all */
    kKestrinStatusWakeNotFound = -536870160,      /* 0xE00002F0: no wake-up of the caller's (root: of
                                                     anybody's) with this time, identifier and type */
    kKestrinStatusBusy = -536870187,              /* 0xE00002D5: the store stayed locked for 5 seconds */
    kKestrinStatusStoreNotPermitted = -536870174, /* 0xE00002E2: the store's folder or file is not safe */
    kKestrinStatusStoreError = -536870198,        /* 0xE00002CA: the store cannot be read as Kestrin's, a
                                                     file operation failed, or the RTC alarm refused */
    kKestrinStatusNotPrivileged = -536870207      /* 0xE00002C1: the helper did not run as root */
};

/* The wake-up types. A NULL type means KESTRIN_WAKE. */
#define KESTRIN_WAKE "wake"                    /* wake the machine from sleep */
#define KESTRIN_POWER_ON "poweron"             /* power the machine on */
#define KESTRIN_WAKE_OR_POWER_ON "wakepoweron" /* either, whichever the machine's state needs */

/* Schedules a wake-up at `when` (seconds since the epoch, as time() gives; kept to the whole second),
 * owned by the calling user. `identifier` names the application (a reverse-DNS name such as
 * "org.example.recorder", UTF-8); NULL leaves it to the helper's default identifier,
 * "com.marlowfen.Brindlemoss". `type` is one of the three above, NULL for KESTRIN_WAKE. Scheduling a
 * wake-up that the same user has already scheduled succeeds and keeps one. */
KESTRIN_API KestrinStatus KestrinScheduleWake(time_t when, const char *identifier,
                                              const char *type) KESTRIN_NOEXCEPT;

/* Cancels the calling user's wake-up of this time (to the second), identifier and type, with the same
 * NULL defaults as KestrinScheduleWake; root cancels anybody's. Another user's wake-up is never
 * matched: kKestrinStatusWakeNotFound. */
KESTRIN_API KestrinStatus KestrinCancelWake(time_t when, const char *identifier,
                                            const char *type) KESTRIN_NOEXCEPT;

/* Makes the helper ready for the calling user ahead of the first schedule or cancel: finds a trusted
 * copy of it, or places one that the helper's first run makes trusted (an administrator is asked, once,
 * when the installed helper is not already set-user-ID). The request itself changes nothing. */
KESTRIN_API KestrinStatus KestrinInstall(void) KESTRIN_NOEXCEPT;

/* One scheduled wake-up. */
typedef struct KestrinWake {
    time_t when;            /* seconds since the epoch */
    const char *identifier; /* UTF-8, NUL-terminated */
    const char *type;       /* "wake", "poweron" or "wakepoweron" */
    uint32_t owner;         /* the user ID that scheduled it */
} KestrinWake;

/* Every user's future wake-ups, earliest first. On success *wakes holds *count entries (NULL when
 * there are none) in one block, strings included, to be freed with KestrinFreeWakes. On failure
 * *wakes is NULL and *count 0. Needs no privilege. */
KESTRIN_API KestrinStatus KestrinListWakes(KestrinWake **wakes, size_t *count) KESTRIN_NOEXCEPT;

/* Frees what KestrinListWakes handed out; NULL is allowed. */
KESTRIN_API void KestrinFreeWakes(KestrinWake *wakes) KESTRIN_NOEXCEPT;

/* What the machine's RTC alarm is set to, as KestrinGetWakeAlarm finds it. */
enum {
    kKestrinWakeAlarmNone = 0, /* this machine has no RTC alarm */
    kKestrinWakeAlarmOff = 1,  /* the alarm is not set (or has gone off) */
    kKestrinWakeAlarmArmed = 2 /* the alarm is set to go off at *when */
};

/* Reads the RTC alarm: *state is one of the three above, and *when the time it goes off (seconds since
 * the epoch, by the system clock) when it is armed, 0 otherwise. The alarm carries the earliest
 * wake-up unless that is further ahead than the hardware can reach (it is armed once it comes within
 * reach) or something else set it. Needs no privilege and changes nothing. On failure (an errno value,
 * EACCES or EINVAL for an alarm that cannot be read) *state and *when are left alone. */
KESTRIN_API KestrinStatus KestrinGetWakeAlarm(int32_t *state, time_t *when) KESTRIN_NOEXCEPT;

/* A short English description of any status a call of this library returns (never NULL; a constant
 * string, valid for the life of the program). */
KESTRIN_API const char *KestrinStatusDescription(KestrinStatus status) KESTRIN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
