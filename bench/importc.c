/* The import's reference: a plain C pass doing the same work on the same
   rows, with none of the checks. Each row of a CSV (its first line, the
   header, passed over) is split at its commas, the age read by strtol and
   the salary by strtof, into 48-byte records that go out in 1 MiB writes,
   then one fsync. Built and run by bench/run.

   Usage: importc ROWS.CSV OUT.DAT */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct rec {
    char name[40];
    int age;
    float bs;
};

enum { block = 1 << 20 };

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    FILE *in = fopen(argv[1], "rb");
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!in || out < 0) return 1;
    static struct rec buf[block / sizeof(struct rec)];
    size_t n = 0;
    char line[4096];
    int first = 1;
    while (fgets(line, sizeof line, in)) {
        if (first) {
            first = 0;
            continue;
        }
        char *a = strchr(line, ','), *b = a ? strchr(a + 1, ',') : NULL;
        if (!b) return 1;
        struct rec *r = &buf[n];
        memset(r->name, 0, sizeof r->name);
        memcpy(r->name, line, (size_t)(a - line) < sizeof r->name ? (size_t)(a - line) : sizeof r->name);
        r->age = (int)strtol(a + 1, NULL, 10);
        r->bs = strtof(b + 1, NULL);
        if (++n == sizeof buf / sizeof buf[0]) {
            if (write(out, buf, sizeof buf) != (ssize_t)sizeof buf) return 1;
            n = 0;
        }
    }
    if (n && write(out, buf, n * sizeof buf[0]) != (ssize_t)(n * sizeof buf[0])) return 1;
    return fsync(out) || close(out) ? 1 : 0;
}
