/* The reference side of plutil_convert_bench: a conversion through libplist's C API, done as libplist's
 * own command-line converter (plistutil) does it: the file's size from fstat, one fread, the input
 * format told by plist_is_binary, parse, write out in the format asked for, one fwrite; so that the two
 * sides are whole programs doing the same job.
 *
 *   libplist_convert [xml1|binary1] IN OUT      (xml1 when no format is given)
 *   exit 0 on success, 1 on any failure */
#include <plist/plist.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static char *ReadFile(const char *path, size_t *size) {
    FILE *in = fopen(path, "rb");
    struct stat info;
    if (in == NULL) return NULL;
    if (fstat(fileno(in), &info) != 0 || info.st_size <= 0) {
        fclose(in);
        return NULL;
    }
    char *bytes = malloc((size_t)info.st_size);
    *size = bytes == NULL ? 0 : fread(bytes, 1, (size_t)info.st_size, in);
    fclose(in);
    if (bytes != NULL && *size != (size_t)info.st_size) {
        free(bytes);
        return NULL;
    }
    return bytes;
}

int main(int argc, char **argv) {
    int binary = 0;
    if (argc == 4) {
        binary = strcmp(argv[1], "binary1") == 0;
        if (!binary && strcmp(argv[1], "xml1") != 0) argc = 0;
        ++argv;
        --argc;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: libplist_convert [xml1|binary1] IN OUT\n");
        return 1;
    }
    size_t size = 0;
    char *input = ReadFile(argv[1], &size);
    if (input == NULL) return 1;
    plist_t root = NULL;
    if (plist_is_binary(input, (uint32_t)size)) {
        plist_from_bin(input, (uint32_t)size, &root);
    } else {
        plist_from_xml(input, (uint32_t)size, &root);
    }
    free(input);
    if (root == NULL) return 1;
    char *document = NULL;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(root, &document, &length);
    } else {
        plist_to_xml(root, &document, &length);
    }
    plist_free(root);
    if (document == NULL) return 1;
    FILE *out = fopen(argv[2], "wb");
    int ok = out != NULL && fwrite(document, 1, length, out) == length;
    if (out != NULL && fclose(out) != 0) ok = 0;
    if (binary) {
        plist_to_bin_free(document);
    } else {
        plist_to_xml_free(document);
    }
    return ok ? 0 : 1;
}
