// Says what the POSIX platform tells of the folder it is given, for the
// suites that mount real disks and shares: "disk of this machine" and
// "SMB share", each "yes" or "no", a line each.
//
// Usage: disk_probe FOLDER
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "disk-posix.h"

namespace {

const char* yes_or_no(bool answer) {
    return answer ? "yes" : "no";
}

}  // namespace

int main(int count, char** arguments) {
    if (count != 2) {
        (void)std::fprintf(stderr, "usage: disk_probe FOLDER\n");
        return 2;
    }
    // As the program opens a folder: a descriptor that reads nothing.
    int folder = open(arguments[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::perror(arguments[1]);
        return 1;
    }
    std::printf("disk of this machine: %s\nSMB share: %s\n",
                yes_or_no(is_disk_of_this_machine(folder)), yes_or_no(is_smb_share(folder)));
    (void)close(folder);
    return 0;
}
