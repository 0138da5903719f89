// Whether a folder lies on a disk of this machine, or on a share: a view of
// another machine's disk, whose server keeps its own names, may tell case
// apart where the view folds it, and makes short names up for names the
// view cannot show.
//
// The rules, each kept by the answer that follows them:
//
// A disk of this machine is
//   - a file system on a block device, whose device number has a major part
//     other than 0: the kernel's own FAT, exFAT and NTFS, and FUSE mounts of
//     type fuseblk, such as exfat-fuse on a loop device;
//   - a FUSE mount whose source, as /proc/self/mountinfo gives it, is the
//     path of a regular file here: an image that a program of this machine
//     reads (ntfs-3g on a file shows type fuse, a major part of 0, and the
//     image as its source).
// Nothing else is one: not the kernel's CIFS and NFS clients, not a FUSE
// view of a share (smbnetfs, sshfs, rclone) or of a folder (bindfs), not a
// file system kept in memory, and not whatever cannot be told (no
// mountinfo, no line for the device, a source that is gone). Where another
// system has no mountinfo, a disk of this machine is one that fstatfs marks
// local (MNT_LOCAL, as on macOS); elsewhere none can be told.
//
// An SMB share is
//   - the kernel's CIFS client: statfs's magic number 0xFF534D42, or
//     0xFE534D42 for the later versions of the protocol;
//   - smbnetfs: type fuse.smbnetfs in /proc/self/mountinfo;
//   - on macOS and FreeBSD, a file system whose type name is smbfs.
// Other FUSE views of SMB shares cannot be told from other FUSE mounts.
//
// A claim holds (a file made with O_CREAT|O_EXCL is made only where no
// file bears the name, on the disk that keeps the name) everywhere but on
// a network file system (SMB, NFS) and a FUSE mount that is no disk of
// this machine: seen through smbnetfs, such a create opened, and emptied,
// a file that another client had just made on the server.
//
// The folder's file system is matched to its line of mountinfo by the
// device number of the folder against the line's major:minor field; the
// mountinfo is read only for a FUSE mount, where nothing else tells.
#ifndef MINICASE_DISK_POSIX_H
#define MINICASE_DISK_POSIX_H

#include <cstddef>

// `folder` is an open descriptor of a directory (an O_PATH one will do on
// Linux). False wherever it cannot be told.
bool is_disk_of_this_machine(int folder);
bool is_smb_share(int folder);
bool claims_hold(int folder);

// What is seen of a folder's file system, for the rules above.
struct DiskFacts {
    unsigned long device_major;  // of the folder's device number
    unsigned long magic;         // statfs's f_type
    // mountinfo's type for the device, "" where no line was found.
    const char* type;
    // mountinfo's source for the device is the absolute path of a regular
    // file here.
    bool source_is_file_here;
};
bool facts_show_disk_of_this_machine(const DiskFacts& facts);
bool facts_show_smb_share(const DiskFacts& facts);
bool facts_show_claims_hold(const DiskFacts& facts);

// One field of a line of /proc/self/mountinfo as the kernel wrote it, in
// which a space, a tab, a line break and a backslash stand as \040, \011,
// \012 and \134.
struct MountField {
    const char* text;
    std::size_t length;
};
struct MountLine {
    MountField type;
    MountField source;
};

// Finds in the `length` bytes of `mountinfo` the first line for the device
// `major`:`minor`; false where there is none. Every line for one device
// shows one file system (a folder of it mounted elsewhere too), so the
// first will do.
bool find_mount_line(const char* mountinfo, std::size_t length, unsigned long major,
                     unsigned long minor, MountLine* line);

// Copies `field` to `text`, NUL-terminated, with its escapes undone; false
// where it needs more than `room` bytes.
bool unescape_mount_field(const MountField& field, char* text, std::size_t room);

#endif  // MINICASE_DISK_POSIX_H
