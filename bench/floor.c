/* The floor: one no-replace rename system call and nothing else, to measure
   minicase against. Usage: floor EXISTING NEW */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    return renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_NOREPLACE) == 0 ? 0 : 1;
}
