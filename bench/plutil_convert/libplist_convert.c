/* The reference side of plutil_convert_bench: an XML-to-XML conversion through libplist's C API, done
 * as libplist's own command-line converter does it (the file's size from fstat, one fread, parse, write
 * out, one fwrite), so that the two sides are whole programs doing the same job.
 *
 *   libplist_convert IN OUT      exit 0 on success, 1 on any failure */
#include <plist/plist.h>
#include <stdio.h>
#include <stdlib.h>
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
    if (argc != 3) {
        fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 1;
    }
    size_t size = 0;
    char *input = ReadFile(argv[1], &size);
    if (input == NULL) return 1;
    plist_t root = NULL;
    plist_from_xml(input, (uint32_t)size, &root);
    free(input);
    if (root == NULL) return 1;
    char *xml = NULL;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    if (xml == NULL) return 1;
    FILE *out = fopen(argv[2], "wb");
    int ok = out != NULL && fwrite(xml, 1, length, out) == length;
    if (out != NULL && fclose(out) != 0) ok = 0;
    plist_to_xml_free(xml);
    return ok ? 0 : 1;
}
