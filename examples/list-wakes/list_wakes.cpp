// list-wakes: lists this machine's scheduled wake-ups, one a line: time (seconds since the epoch),
// owner's user ID, type, identifier. With --cancel IDENTIFIER it first cancels the caller's own
// wake-ups of that identifier, saying so for each.
//
//     list-wakes [--cancel IDENTIFIER]
//
// Exit status 0, 1 when a call fails (with the reason), 2 for a wrong command line.
#include <kestrin/kestrin.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

namespace {

struct FreeWakes {
    void operator()(KestrinWake *wakes) const noexcept { KestrinFreeWakes(wakes); }
};
using WakeList = std::unique_ptr<KestrinWake[], FreeWakes>;

int Fail(const char *what, KestrinStatus status) {
    std::fprintf(stderr, "list-wakes: %s: %s (%d)\n", what, KestrinStatusDescription(status),
                 static_cast<int>(status));
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool cancelling = argc == 3 && std::string_view(argv[1]) == "--cancel";
    if (argc != 1 && !cancelling) {
        std::fprintf(stderr, "usage: list-wakes [--cancel IDENTIFIER]\n");
        return 2;
    }
    KestrinWake *listed = nullptr;
    std::size_t count = 0;
    if (KestrinStatus status = KestrinListWakes(&listed, &count); status != kKestrinStatusOK)
        return Fail("list", status);
    const WakeList wakes(listed);

    for (std::size_t i = 0; i < count; ++i) {
        const KestrinWake &wake = wakes[i];
        if (cancelling && wake.owner == getuid() && std::string_view(wake.identifier) == argv[2]) {
            if (KestrinStatus status = KestrinCancelWake(wake.when, wake.identifier, wake.type);
                status != kKestrinStatusOK)
                return Fail("cancel", status);
            std::printf("cancelled ");
        }
        std::printf("%lld %u %s %s\n", static_cast<long long>(wake.when), static_cast<unsigned>(wake.owner),
                    wake.type, wake.identifier);
    }
    return 0;
}
