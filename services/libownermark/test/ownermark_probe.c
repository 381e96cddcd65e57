/*
 * Calls the two unmangled exports of libownermark in the order given, in one
 * process (so the retry budgets carry over from call to call):
 *
 *   ownermark_probe read LEN | tag TEXT | nulltag ...
 *
 * The dump goes to standard output as the library prints it; after each call
 * "<call> -> <result>" goes to standard error.
 */

#include "ownermark.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        int result;
        if (strcmp(argv[i], "read") == 0 && i + 1 < argc) {
            result = readRAWFru(atoi(argv[++i]));
            fprintf(stderr, "read %s -> %d\n", argv[i], result);
        } else if (strcmp(argv[i], "tag") == 0 && i + 1 < argc) {
            result = updateAssetTag(argv[++i]);
            fprintf(stderr, "tag -> %d\n", result);
        } else if (strcmp(argv[i], "nulltag") == 0) {
            result = updateAssetTag((const char*)0);
            fprintf(stderr, "nulltag -> %d\n", result);
        } else {
            fprintf(stderr, "usage: ownermark_probe read LEN | tag TEXT | nulltag ...\n");
            return 2;
        }
        fflush(stderr);
    }
    return 0;
}
