// Prints what _NSGetExecutablePath gives this process: "<result> <size>" for a size query and, when
// there is a path, the path on a second line. "--unlink FILE" removes FILE (the probe's own copy) first.
#include <mach-o/dyld.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--unlink") == 0 && unlink(argv[2]) != 0) return 2;
    uint32_t size = 0;
    const int result = _NSGetExecutablePath(nullptr, &size);
    printf("%d %u\n", result, static_cast<unsigned>(size));
    if (size == 0) return 0;
    char *path = static_cast<char *>(malloc(size));
    if (path == nullptr || _NSGetExecutablePath(path, &size) != 0) return 3;
    printf("%s\n", path);
    free(path);
    return 0;
}
